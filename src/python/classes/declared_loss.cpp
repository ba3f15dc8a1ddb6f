/*
 * Defines DeclaredLoss as a read-only Python record with code, detail and count fields and a repr
 * that shows only code and count. It exposes the type accessors, a builder for one record, and a
 * builder for a whole LossAccount, all over the single g_declared_loss descriptor.
 */
#include "python/classes/declared_loss.hpp"

#include "common/format_text.hpp"
#include "common/quote.hpp"
#include "python/frame/record.hpp"
#include "python/classes/class_slots.hpp"

namespace kolvatine::py {

namespace {

RecordClass<DeclaredLoss> g_declared_loss{
    classes::DeclaredLoss, "kolvatine.DeclaredLoss",
    "One thing the destination will not carry, in the source's own terms.",
    {
        {"code", "The profile's stable spelling for this kind of loss.",
         [](const DeclaredLoss& l) { return to_py(l.code); }},
        {"detail", "A sentence saying what was lost.", [](const DeclaredLoss& l) { return to_py(l.detail); }},
        {"count", "How much of it there is, in whatever the detail counts.",
         [](const DeclaredLoss& l) { return to_py_u64(l.count); }},
    },
    [](const DeclaredLoss& l) { return format_text("DeclaredLoss(code={}, count={})", quote_text(l.code), l.count); },
};

}  // namespace

PyTypeObject* declared_loss_type() { return record_type<DeclaredLoss, &g_declared_loss>(); }
PyTypeObject* create_declared_loss_type(PyObject* module) { return create_record_type<DeclaredLoss, &g_declared_loss>(module); }

PyObject* make_declared_loss(const DeclaredLoss& loss) { return make_record<DeclaredLoss, &g_declared_loss>(loss); }

// The account is passed straight to make_record_list, so it is walked as a sequence of
// DeclaredLoss and the list keeps the account's order.
PyObject* declared_loss_list(const LossAccount& account) {
  return make_record_list<DeclaredLoss, &g_declared_loss>(account);
}

}  // namespace kolvatine::py
