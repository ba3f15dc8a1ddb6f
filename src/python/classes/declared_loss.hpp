// The DeclaredLoss record, handed out by every report that carries a loss account.
#pragma once

#include "common/loss.hpp"
#include "python/frame/py.hpp"

namespace kolvatine::py {

PyTypeObject* declared_loss_type();
PyTypeObject* create_declared_loss_type(PyObject* module);
PyObject* make_declared_loss(const DeclaredLoss& loss);
// A new list, one record per entry, in the account's order.
PyObject* declared_loss_list(const LossAccount& account);

}  // namespace kolvatine::py
