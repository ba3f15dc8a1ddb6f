// The Partition handle: a snapshot of one member of a medium's pool, and the medium it
// resolves through for every method.

#include "common/format_text.hpp"
#include "common/quote.hpp"
#include "session/record_as.hpp"
#include "partition/check_type.hpp"
#include "python/frame/args.hpp"
#include "python/frame/convert.hpp"
#include "python/frame/handle.hpp"
#include "python/classes/shared_session.hpp"
#include "python/frame/args.hpp"
#include "python/classes/space.hpp"
#include "python/classes/class_slots.hpp"

namespace kolvatine::py {

namespace {

// PartitionHandle is the value each Partition object holds. `record` is a copy taken when the
// object is made, and every getter reads it. Methods find the current record again, either through
// `session` and `media_id` or, when `layer` is set, through the layer. A layer handle carries a
// null session and media id 0, so every method must test `layer` first; on_partition refuses a
// handle that has no session.
struct PartitionHandle {
  Partition record;
  SessionRef session;
  // Zero for a layer handle. It only has meaning together with `session`, as the key find_medium
  // looks up in that session's pools.
  std::uint64_t media_id = 0;
  // Set for the direct partition of a recording's sector layer, which resolves through it.
  std::optional<LayerSource> layer;
};

// Runs `convert` on the snapshot copied into the handle, under shared access to the object. It
// reads nothing from the pool, so each getter answers the record as it stood when the Partition
// was made.
template <class F>
PyObject* snapshot_getter(PyObject* self, F&& convert) {
  return with_access<Access::Shared>(self, [&]() -> PyObject* {
    return convert(handle_value<PartitionHandle>(self).record);
  });
}

// Builds a read-only PyGetSetDef entry, with null setter and closure. Its getter is a captureless
// lambda, so it converts to the plain C function pointer the slot needs, and EXPR is evaluated
// with the snapshot bound to `p`.
#define KV_PARTITION_GETTER(NAME, DOC, EXPR)                                                     \
  PyGetSetDef {                                                                                  \
    NAME, [](PyObject* self, void*) { return snapshot_getter(self, [](const Partition& p) { return EXPR; }); }, \
        nullptr, DOC, nullptr                                                                    \
  }

// Both issue helpers answer None when the record carries no issue, so a record without a refusal
// reads as None in Python rather than as empty text.
PyObject* issue_category(const Partition& p) {
  return p.issue ? to_py(category_spelling(p.issue->category)) : none();
}
PyObject* issue_text(const Partition& p) { return p.issue ? to_py(display_error(*p.issue)) : none(); }

// The all-null entry at the end is the terminator that CPython requires for a getset table.
PyGetSetDef g_getset[] = {
    KV_PARTITION_GETTER("ordinal", "The scheme's own ordinal (MBR entry 1 is 1); 0 for the direct partition.",
                        to_py_u64(p.ordinal)),
    KV_PARTITION_GETTER("is_direct", "Whether this is the direct partition, the library's own composition.",
                        to_py_bool(p.is_direct())),
    KV_PARTITION_GETTER("active", "The scheme's active (boot) flag; False for the direct partition.",
                        to_py_bool(p.active)),
    KV_PARTITION_GETTER("type_byte", "The type value exactly as the scheme records it; None for the direct partition.",
                        to_py_optional_u64(p.type_byte)),
    KV_PARTITION_GETTER("type_reading", "A sentence stating what the recorded type value declares, or None.",
                        to_py_optional(p.type_reading)),
    KV_PARTITION_GETTER("is_claimed", "Whether this release reads the declared type.", to_py_bool(p.is_claimed)),
    KV_PARTITION_GETTER("placement", "\"primary\", \"logical\" or \"direct\".", to_py(placement_spelling(p.placement))),
    KV_PARTITION_GETTER("role", "\"data\" or \"structure\".", to_py(role_spelling(p.role))),
    KV_PARTITION_GETTER("start_bytes", "Where the partition starts in the presented content, or None.",
                        to_py_optional_u64(p.start_bytes)),
    KV_PARTITION_GETTER("length_bytes", "The partition's length in bytes, or None.", to_py_optional_u64(p.length_bytes)),
    KV_PARTITION_GETTER("is_addressable", "Whether volume() answers.", to_py_bool(p.is_addressable)),
    KV_PARTITION_GETTER("bears_namespace", "Whether filesystem() answers.", to_py_bool(p.bears_namespace())),
    KV_PARTITION_GETTER("volume_id", "The identity of the volume composed over the partition, or None.",
                        to_py_optional_u64(p.volume_id)),
    KV_PARTITION_GETTER("issue_category", "The category of the refusal the record carries, or None.", issue_category(p)),
    KV_PARTITION_GETTER("issue", "The text of the refusal the record carries, or None.", issue_text(p)),
    KV_PARTITION_GETTER("evidence", "What the scheme's adapter read to declare the partition.", text_list(p.evidence)),
    KV_PARTITION_GETTER("provenance", "The direct partition's account of itself; None for a declared partition.",
                        to_py_optional(p.provenance)),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

#undef KV_PARTITION_GETTER

// The layer's direct partition as it resolves now; no session is locked.
template <class F>
Status on_layer_partition(const PartitionHandle& h, F&& body) {
  // KV_TRY returns the resolution error from this function before `body` runs. The handle stores
  // no resolved partition, so each call resolves the layer again.
  return body(KV_TRY(resolve_layer_partition(*h.layer)));
}

// The current record of the partition in its medium's pool, under the session lock held for
// `body(pooled, record)`.
template <class F>
Status on_partition(PyObject* self, F&& body) {
  // Lookup is by ordinal alone; no other field of the snapshot is compared. The record handed to
  // `body` is a reference into the pool, valid only while the lock is held. The three NotFound
  // refusals separate three cases: a handle with no session, a medium released from the pool, and
  // a pool that no longer holds the ordinal.
  const PartitionHandle& h = handle_value<PartitionHandle>(self);
  if (!h.session) return fail_io(ErrorCategory::NotFound, "this partition names no medium to be resolved through");
  return locked(h.session, [&](SessionPools& pools) -> Status {
    PooledMedium* pooled = find_medium(pools, h.media_id);
    if (!pooled) return fail_io(ErrorCategory::NotFound, "the medium whose pool holds this partition was released");
    // Linear search where the first match wins. For example, a snapshot with ordinal 2 finds the
    // pool's ordinal-2 entry even if that entry's start or length has changed since the snapshot
    // was taken.
    for (const Partition& p : pooled->partitions.partitions)
      if (p.ordinal == h.record.ordinal) return body(*pooled, p);
    return fail_io(ErrorCategory::NotFound,
                   format_text("the medium whose pool held partition {} no longer holds it", h.record.ordinal));
  });
}

// check_type_ answers None when the resolved record agrees with the parsed reading; otherwise it
// raises the core error that check_type returned. The record is the layer's direct partition or
// the pooled partition, whichever this handle resolves through.
PyObject* check_type_(PyObject* self, PyObject* args, PyObject* kwargs) {
  return with_access<Access::Shared>(self, [&]() -> PyObject* {
    static const Param params[] = {{"type_id"}};
    PyObject* values[1];
    if (!extract_args("check_type", params, args, kwargs, values)) return nullptr;
    const auto text = arg_str(values[0], "type_id");
    if (!text) return nullptr;
    // The reading is judged before anything is resolved.
    const Result<PartitionTypeReading> reading = parse_type_reading(*text);
    if (!reading) return raise_core(reading.error());
    const PartitionHandle& h = handle_value<PartitionHandle>(self);
    // Layer handles must take the first branch, because they hold no session and on_partition
    // would refuse them with NotFound.
    const Status agrees =
        h.layer ? on_layer_partition(h, [&](const LayerPartition& p) { return check_type(p.record, *reading); })
                : on_partition(self, [&](PooledMedium&, const Partition& record) { return check_type(record, *reading); });
    if (!agrees) return raise_core(agrees.error());
    return none();
  });
}

// record_as_ parses the layout spelling before anything is resolved, so an unknown spelling raises
// without the lock being taken. A successful recording answers None.
PyObject* record_as_(PyObject* self, PyObject* args, PyObject* kwargs) {
  return with_access<Access::Shared>(self, [&]() -> PyObject* {
    static const Param params[] = {{"layout"}};
    PyObject* values[1];
    if (!extract_args("record_as", params, args, kwargs, values)) return nullptr;
    const auto text = arg_str(values[0], "layout");
    if (!text) return nullptr;
    const Result<RecordingLayout> layout = recording_layout(*text);
    if (!layout) return raise_core(layout.error());
    const PartitionHandle& h = handle_value<PartitionHandle>(self);
    const Status recorded =
        h.layer ? on_layer_partition(h, [](const LayerPartition& p) { return layer_record_as(p); })
                : on_partition(self, [&](PooledMedium& pooled, const Partition&) { return medium_record_as(pooled, *layout); });
    if (!recorded) return raise_core(recorded.error());
    return none();
  });
}

// Built from the snapshot alone. It takes no session lock and answers the same text after the
// medium has been released.
PyObject* partition_repr(PyObject* self) {
  return guarded(self, [&] {
    const Partition& p = handle_value<PartitionHandle>(self).record;
    return to_py(format_text("Partition(ordinal={}, placement={}, role={})", p.ordinal,
                             quote_text(placement_spelling(p.placement)), quote_text(role_spelling(p.role))));
  });
}

// Finds the partition again, under the session lock, and runs `body(medium, record)`.
template <class T, class F>
Result<T> on_partition(const PartitionHandle& h, F&& body) {
  // This overload copies the matching record before calling `body`, and it takes the handle rather
  // than the Python object. Its refusals match those of the Status overload.
  if (!h.session) return fail_io(ErrorCategory::NotFound, "this partition names no medium to be resolved through");
  return locked(h.session, [&](SessionPools& pools) -> Result<T> {
    PooledMedium* medium = find_medium(pools, h.media_id);
    if (!medium)
      return fail_io(ErrorCategory::NotFound, "the medium whose pool holds this partition was released");
    for (const Partition& p : medium->partitions.partitions)
      if (p.ordinal == h.record.ordinal) {
        // `body` receives the medium by non-const reference, so the record passed alongside it is
        // a copy rather than a reference into that medium's partition list.
        const Partition record = p;
        return body(*medium, record);
      }
    return fail_io(ErrorCategory::NotFound,
                   format_text("the medium whose pool held partition {} no longer holds it", h.record.ordinal));
  });
}

// A door's answer: the facts of the space it composed, or none where it does not open.
PyObject* answer_space(PyObject* self, const Result<std::optional<SpaceFacts>>& facts,
                       std::optional<std::string> declared) {
  // An error raises and an empty optional answers None. Facts become a new StorageSpace whose
  // SpacePath holds what is needed to resolve it later. For a layer handle the path holds only the
  // layer source. Otherwise it holds the same session, medium id and ordinal this handle resolves
  // through, plus the declared reading when one is given.
  if (!facts) return raise_core(facts.error());
  if (!*facts) return none();
  const PartitionHandle& h = handle_value<PartitionHandle>(self);
  if (h.layer) return make_storage_space(**facts, SpacePath{nullptr, std::nullopt, std::nullopt, std::move(declared), h.layer});
  return make_storage_space(**facts, SpacePath{h.session, h.media_id, h.record.ordinal, std::move(declared), std::nullopt});
}

// door is the shared body of volume() and filesystem(); two function-pointer template arguments
// select Door for pooled partitions and LayerDoor for layer partitions. In both branches the
// composed StorageSpace is reduced to SpaceFacts while the partition is resolved, inside the lock
// in the pooled case. answer_space then builds the Python object.
template <std::optional<StorageSpace> (*Door)(PooledMedium&, const Partition&),
          std::optional<StorageSpace> (*LayerDoor)(const LayerPartition&)>
PyObject* door(PyObject* self, PyObject* args, PyObject* kwargs, const char* name) {
  return with_access<Access::Shared>(self, [&]() -> PyObject* {
    PyObject* unused[1];
    // The empty parameter list, with a zero-length span, declares that the method takes no
    // arguments.
    if (!extract_args(name, {}, args, kwargs, std::span<PyObject*>(unused, 0))) return nullptr;
    const PartitionHandle& h = handle_value<PartitionHandle>(self);
    if (h.layer) {
      Result<std::optional<SpaceFacts>> facts = [&]() -> Result<std::optional<SpaceFacts>> {
        const LayerPartition partition = KV_TRY(resolve_layer_partition(*h.layer));
        std::optional<StorageSpace> space = LayerDoor(partition);
        // A door that does not open gives an empty optional, which answer_space turns into None
        // rather than an error.
        if (!space) return std::optional<SpaceFacts>{};
        return std::optional<SpaceFacts>(space_facts(*space));
      }();
      return answer_space(self, facts, std::nullopt);
    }
    // The door runs under the session lock, and only its SpaceFacts leave the lock.
    auto facts = on_partition<std::optional<SpaceFacts>>(
        handle_value<PartitionHandle>(self),
        [](PooledMedium& m, const Partition& p) -> Result<std::optional<SpaceFacts>> {
          std::optional<StorageSpace> space = Door(m, p);
          if (!space) return std::optional<SpaceFacts>{};
          return std::optional<SpaceFacts>(space_facts(*space));
        });
    return answer_space(self, facts, std::nullopt);
  });
}

// volume() and filesystem() differ only in the pair of doors they pass. Neither passes a declared
// reading to answer_space.
PyObject* volume(PyObject* self, PyObject* args, PyObject* kwargs) {
  return door<&volume_door, &layer_volume_door>(self, args, kwargs, "volume");
}
PyObject* filesystem(PyObject* self, PyObject* args, PyObject* kwargs) {
  return door<&filesystem_door, &layer_filesystem_door>(self, args, kwargs, "filesystem");
}

// filesystem_as_m, unlike door, never answers None on success: both lambdas return a filled
// optional. A reading the core refuses raises instead. The same `id` is stored as the declared
// reading in the new space's path.
PyObject* filesystem_as_m(PyObject* self, PyObject* args, PyObject* kwargs) {
  return with_access<Access::Shared>(self, [&]() -> PyObject* {
    static const Param params[] = {{"id"}};
    PyObject* v[1];
    if (!extract_args("filesystem_as", params, args, kwargs, v)) return nullptr;
    const auto id = arg_str(v[0], "id");
    if (!id) return nullptr;
    const PartitionHandle& h = handle_value<PartitionHandle>(self);
    if (h.layer) {
      Result<std::optional<SpaceFacts>> facts = [&]() -> Result<std::optional<SpaceFacts>> {
        const LayerPartition partition = KV_TRY(resolve_layer_partition(*h.layer));
        // Here KV_TRY returns from the inner lambda, not from the method. A refusal becomes an
        // error Result, which answer_space then raises.
        StorageSpace space = KV_TRY(layer_filesystem_as(partition, *id));
        return std::optional<SpaceFacts>(space_facts(space));
      }();
      return answer_space(self, facts, *id);
    }
    auto facts = on_partition<std::optional<SpaceFacts>>(
        handle_value<PartitionHandle>(self),
        [&](PooledMedium& m, const Partition& p) -> Result<std::optional<SpaceFacts>> {
          StorageSpace space = KV_TRY(filesystem_as(m, p, *id));
          return std::optional<SpaceFacts>(space_facts(space));
        });
    return answer_space(self, facts, *id);
  });
}

// With METH_VARARGS | METH_KEYWORDS, CPython calls the function with a keyword dictionary as a
// third argument. The casts fit that three-argument function into the PyCFunction slot of the
// table.
#define KV_METHOD(NAME, FN, DOC) \
  { NAME, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&FN)), METH_VARARGS | METH_KEYWORDS, DOC }

// Each docstring begins with a signature line followed by "--" and a blank line, the form CPython
// reads as the method's text signature.
PyMethodDef g_methods[] = {
    KV_METHOD("volume", volume, "volume($self)\n--\n\nThe addressable vantage: a new StorageSpace, or None."),
    KV_METHOD("filesystem", filesystem, "filesystem($self)\n--\n\nThe namespace vantage: a new StorageSpace, or None."),
    KV_METHOD("filesystem_as", filesystem_as_m,
              "filesystem_as($self, id)\n--\n\n"
              "The declared reading: one of \"fat\", \"hdos\", \"cpm\", \"cpm-heath-h17\", \"cpm-heath-soft\", \"cbmdos\"."),
    KV_METHOD("check_type", check_type_,
              "check_type($self, type_id)\n--\n\n"
              "Checks the caller's reading of the recorded type byte: `type_id` is \"dos-primary\" or\n"
              "\"dos-extended\" (see partition_types()). Answers None when the recorded type agrees, else raises\n"
              "with the rule broken."),
    KV_METHOD("record_as", record_as_,
              "record_as($self, layout)\n--\n\n"
              "Records a published DOS layout onto a blank article its author made, once: `layout` is\n"
              "\"dos-1.2\" or \"dos-1.44\" (see recordings()). Answers None once the layout is recorded; the\n"
              "medium's direct partition then bears the FAT12 volume it lays down."),
    {nullptr, nullptr, 0, nullptr},
};

#undef KV_METHOD

}  // namespace

// The type object comes from the module's class slots. Each make_ function below returns null,
// raising nothing of its own, when this answers null.
PyTypeObject* partition_type() { return module_class(classes::Partition); }

PyTypeObject* create_partition_type(PyObject* module) {
  // No constructor is passed here, unlike Session's session_new, and repr uses the snapshot-based
  // partition_repr.
  return create_handle_type(module, HandleSpec{
        "kolvatine.Partition",
        "One partition of a medium's evidence pool (P16, P19).\n\n"
        "A partition a scheme declared (an MBR entry) or the direct partition, the system's own composition\n"
        "of a whole content. Its getters answer the record as it stood when the object was made.",
        g_methods, g_getset, nullptr, &partition_repr});
}

// A pooled handle: the snapshot is copied into it along with the session and medium id it resolves
// through, and `layer` stays empty.
PyObject* make_partition(const Partition& record, SessionRef session, std::uint64_t media_id) {
  PyTypeObject* type = partition_type();
  if (!type) return nullptr;
  return make_handle(type, PartitionHandle{record, std::move(session), media_id, std::nullopt});
}

// A layer handle: a null session and medium id 0, so every method resolves through `layer`
// instead.
PyObject* make_layer_partition(const Partition& record, LayerSource layer) {
  PyTypeObject* type = partition_type();
  if (!type) return nullptr;
  return make_handle(type, PartitionHandle{record, nullptr, 0, std::move(layer)});
}

// Resolves the layer once, only to take its record as the snapshot. A layer that cannot resolve
// raises here and no object is made. Later methods resolve the layer again on every call.
PyObject* make_recording_partition(LayerSource layer) {
  const Result<LayerPartition> resolved = resolve_layer_partition(layer);
  if (!resolved) return raise_core(resolved.error());
  return make_layer_partition(resolved->record, std::move(layer));
}

}  // namespace kolvatine::py
