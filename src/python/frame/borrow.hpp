// The access flag of handle objects: shared for ordinary calls, exclusive where a call
// changes the object itself. Only re-entrant use (Python code the module calls back into
// the same object) can meet a conflict.
#pragma once

#include <optional>

#include "python/frame/py.hpp"

namespace kolvatine::py {

struct BorrowFlag {
  int state = 0;  // > 0: shared holders; -1: exclusive
};

class Borrow {
 public:
  // nullopt with RuntimeError set on conflict.
  static std::optional<Borrow> shared(BorrowFlag& flag) {
    if (flag.state < 0) {
      PyErr_SetString(PyExc_RuntimeError, "Already mutably borrowed");
      return std::nullopt;
    }
    ++flag.state;
    return Borrow(flag, false);
  }
  static std::optional<Borrow> exclusive(BorrowFlag& flag) {
    if (flag.state != 0) {
      PyErr_SetString(PyExc_RuntimeError, "Already borrowed");
      return std::nullopt;
    }
    flag.state = -1;
    return Borrow(flag, true);
  }
  Borrow(Borrow&& other) noexcept : flag_(other.flag_), exclusive_(other.exclusive_) { other.flag_ = nullptr; }
  Borrow(const Borrow&) = delete;
  Borrow& operator=(const Borrow&) = delete;
  Borrow& operator=(Borrow&&) = delete;
  ~Borrow() {
    if (!flag_) return;
    if (exclusive_) flag_->state = 0;
    else --flag_->state;
  }

 private:
  Borrow(BorrowFlag& flag, bool exclusive) : flag_(&flag), exclusive_(exclusive) {}
  BorrowFlag* flag_;
  bool exclusive_;
};

}  // namespace kolvatine::py
