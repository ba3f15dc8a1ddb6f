// The Discovery handle: what one artifact turned out to be, holding its claim until one load
// takes its state out.

#include "common/format_text.hpp"
#include "common/quote.hpp"
#include "open/discovery.hpp"
#include "session/medium_verbs.hpp"
#include "python/frame/args.hpp"
#include "python/frame/convert.hpp"
#include "python/classes/geometry_records.hpp"
#include "python/frame/handle.hpp"
#include "python/frame/take_once.hpp"
#include "python/classes/identification_records.hpp"
#include "python/classes/shared_session.hpp"
#include "python/classes/class_slots.hpp"

namespace kolvatine::py {

namespace {

// The error that every read, identify and take_discovery reports once a load has emptied the
// state.
constexpr const char kConsumed[] = "this discovery was consumed by a load; ask again with discover_media";

using DiscoveryState = TakeOnce<Discovery>;

// The handle stores a unique_ptr to a TakeOnce<Discovery>. This dereferences it without any check,
// so self must be a Discovery handle.
DiscoveryState& state_of(PyObject* self) { return *handle_value<std::unique_ptr<DiscoveryState>>(self); }

// Reads a value out of the present state under the discovery's own mutex; the Python value is
// built after it is released.
template <class T, class F>
Result<T> read_state(PyObject* self, F&& read) {
  return read_once<T>(state_of(self), kConsumed, read);
}

// Every getter goes through this one path. Under shared access, read_state reads a Result<T> while
// the state is locked, and a failure (including a consumed state) is raised. Only then does
// convert build the Python object, outside the lock. For example, "size" reads a std::uint64_t
// through discovery_size and converts it with to_py_u64.
template <class T, class F, class C>
PyObject* getter(PyObject* self, F&& read, C&& convert) {
  return with_access<Access::Shared>(self, [&]() -> PyObject* {
    Result<T> value = read_state<T>(self, read);
    if (!value) return raise_core(value.error());
    return convert(*value);
  });
}

// Adapts a plain string-returning reader into the Result-returning lambda that getter needs.
PyObject* get_text(PyObject* self, std::string (*read)(const Discovery&)) {
  return getter<std::string>(self, [&](const Discovery& d) -> Result<std::string> { return read(d); },
                             [](const std::string& t) { return to_py(t); });
}

PyObject* get_optional_text(PyObject* self, std::optional<std::string> (*read)(const Discovery&)) {
  return getter<std::optional<std::string>>(
      self, [&](const Discovery& d) -> Result<std::optional<std::string>> { return read(d); },
      [](const std::optional<std::string>& t) { return to_py_optional(t); });
}

// DeviceType values are turned into spellings inside the locked read, so only std::string values
// cross over to the conversion step.
PyObject* get_spellings(PyObject* self, std::vector<DeviceType> (*read)(const Discovery&)) {
  return getter<std::vector<std::string>>(
      self,
      [&](const Discovery& d) -> Result<std::vector<std::string>> {
        std::vector<std::string> out;
        for (const DeviceType& t : read(d)) out.emplace_back(device_type_spelling(t));
        return out;
      },
      [](const std::vector<std::string>& v) { return text_list(v); });
}

// read already returns a Result, so it is passed to getter unchanged.
PyObject* get_u64(PyObject* self, Result<std::uint64_t> (*read)(const Discovery&)) {
  return getter<std::uint64_t>(self, read, [](std::uint64_t v) { return to_py_u64(v); });
}

// Yields nothing when discovery_device_type has no single type. Both the device_type getter and
// the repr use it, so they always agree on when the value is None.
std::optional<std::string> device_type_text(const Discovery& d) {
  const std::optional<DeviceType> type = discovery_device_type(d);
  if (!type) return std::nullopt;
  return std::string(device_type_spelling(*type));
}

PyGetSetDef g_getset[] = {
    {"mode",
     [](PyObject* self, void*) {
       // The mode is read from the assurance's access field, not stored separately.
       return get_text(self, [](const Discovery& d) {
         return std::string(assurance_access_spelling(discovery_assurance(d).access));
       });
     },
     nullptr, "\"read-write\" or \"read-only\": the effective mode the open established.", nullptr},
    {"path", [](PyObject* self, void*) { return get_optional_text(self, &discovery_path); }, nullptr,
     "The artifact claimed (for an image inside an archive, the archive itself), or None.", nullptr},
    {"size", [](PyObject* self, void*) { return get_u64(self, &discovery_size); }, nullptr,
     "The presented disk's size in bytes; an archive has none.", nullptr},
    {"format",
     [](PyObject* self, void*) {
       return getter<std::string>(
           self,
           [](const Discovery& d) -> Result<std::string> {
             // KV_TRY returns discovery_format's error out of the lambda as the Result, and getter
             // then raises it.
             return std::string(container_kind_spelling(KV_TRY(discovery_format(d))));
           },
           [](const std::string& t) { return to_py(t); });
     },
     nullptr, "The container kind as Medium.format spells it: \"raw\", \"imd\", \"qcow2\" or \"vdi\".", nullptr},
    {"article",
     [](PyObject* self, void*) { return get_text(self, [](const Discovery& d) { return std::string(discovery_article(d).id); }); },
     nullptr, "The article's stable spelling.", nullptr},
    {"assurance",
     [](PyObject* self, void*) {
       return getter<Assurance>(self, [](const Discovery& d) -> Result<Assurance> { return discovery_assurance(d); },
                                [](const Assurance& a) { return make_assurance(a); });
     },
     nullptr, "What the open established about the evidence beneath it (P28).", nullptr},
    {"image_path", [](PyObject* self, void*) { return get_optional_text(self, &discovery_image_path); }, nullptr,
     "The image's own name (for an image inside an archive, the entry name), or None.", nullptr},
    {"device_type", [](PyObject* self, void*) { return get_optional_text(self, &device_type_text); }, nullptr,
     "The recording device type's stable spelling; None where the format records several and nothing says which.",
     nullptr},
    {"article_name",
     [](PyObject* self, void*) {
       return get_text(self, [](const Discovery& d) { return std::string(discovery_article(d).name); });
     },
     nullptr, "The article's display name.", nullptr},
    {"device_types", [](PyObject* self, void*) { return get_spellings(self, &discovery_device_types); }, nullptr,
     "The device types the recognising format records, in the format's order.", nullptr},
    {"image_format", [](PyObject* self, void*) { return get_text(self, &discovery_image_format); }, nullptr,
     "The image format's stable spelling.", nullptr},
    {"image_size_bytes",
     [](PyObject* self, void*) {
       // The lambda adapts discovery_image_size_bytes to the Result<std::uint64_t>(*)(const
       // Discovery&) signature that get_u64 takes.
       return get_u64(self, [](const Discovery& d) -> Result<std::uint64_t> { return discovery_image_size_bytes(d); });
     },
     nullptr, "The image file's own size in bytes (the raw plane).", nullptr},
    {"accepting_devices", [](PyObject* self, void*) { return get_spellings(self, &discovery_accepting_devices); },
     nullptr, "Every device type of the catalog whose article is this format's article, in catalog order.", nullptr},
    {"image_format_name", [](PyObject* self, void*) { return get_text(self, &discovery_image_format_name); }, nullptr,
     "The image format's display name.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Locks the state directly instead of using read_once, so a consumed discovery prints as
// "Discovery(consumed)" rather than raising. The text is finished inside the inner block, so the
// mutex is released before to_py runs.
PyObject* discovery_repr(PyObject* self) {
  return guarded(self, [&]() -> PyObject* {
    std::string text;
    {
      DiscoveryState& s = state_of(self);
      std::lock_guard<std::mutex> lock(s.mutex);
      if (!s.state) {
        text = "Discovery(consumed)";
      } else {
        const std::optional<std::string> type = device_type_text(*s.state);
        // A missing device type prints as a bare None, matching Python's repr of None, not as a
        // quoted string.
        text = format_text("Discovery(path={}, article={}, device_type={})", quote_optional(discovery_path(*s.state)),
                           quote_text(discovery_article(*s.state).id), type ? quote_text(*type) : std::string("None"));
      }
    }
    return to_py(text);
  });
}

PyObject* identify(PyObject* self, PyObject* args, PyObject* kwargs) {
  return with_access<Access::Shared>(self, [&]() -> PyObject* {
    PyObject* none_given[1];
    // Passes an empty parameter list and a zero-length span, so there are no values to read
    // afterwards.
    if (!extract_args("identify", {}, args, kwargs, std::span<PyObject*>(none_given, 0))) return nullptr;
    // Uses read_once, not take_once, so identify leaves the claim in place and can be repeated
    // before a load consumes the discovery.
    Result<Identification> found = read_once<Identification>(
        state_of(self), kConsumed, [](const Discovery& d) -> Result<Identification> { return discovery_identify(d); });
    if (!found) return raise_core(found.error());
    return make_identification(*found);
  });
}

PyMethodDef g_methods[] = {
    {"identify", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&identify)), METH_VARARGS | METH_KEYWORDS,
     "identify($self)\n--\n\n"
     "Identifies the artifact's nesting layers and probable filesystem, reading through the claim and\n"
     "changing nothing: the same reading Medium.identify gives once a medium is loaded."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

// Looks the type up in the module state's Discovery slot, so create_discovery_type must have run
// first.
PyTypeObject* discovery_type() { return module_class(classes::Discovery); }

// The HandleSpec gives the type name, the docstring, the methods, the getters, no third table
// (nullptr), and discovery_repr.
PyTypeObject* create_discovery_type(PyObject* module) {
  return create_handle_type(module, HandleSpec{
        "kolvatine.Discovery",
        "What one artifact turned out to be, and the claim under which that was established.\n\n"
        "A load consumes it (Session.load_discovery), so the medium is built over the same claim and\n"
        "nothing is recognised twice; until then its getters answer what recognition found.",
        g_methods, g_getset, nullptr, &discovery_repr});
}

// The type is looked up before any state is allocated. If it is missing, nullptr is returned and
// the discovery passed in by value is destroyed.
PyObject* make_discovery(Discovery discovery) {
  PyTypeObject* type = discovery_type();
  if (!type) return nullptr;
  auto state = std::make_unique<DiscoveryState>();
  state->state.emplace(std::move(discovery));
  return make_handle(type, std::move(state));
}

// Moves the Discovery out of the state. After this, every getter, identify and any second take
// fail with kConsumed, while repr shows "consumed". The argument must be a Discovery handle,
// because state_of does not check it.
Result<Discovery> take_discovery(PyObject* discovery) { return take_once(state_of(discovery), kConsumed); }

// Tests the variant's alternatives in turn. Any version that is not Imd, Qcow2 or Vdi, including
// any alternative added later, is reported as "raw".
const char* container_kind_spelling(const ContainerVersion& version) {
  if (std::holds_alternative<ImdContainer>(version)) return "imd";
  if (std::holds_alternative<Qcow2ContainerVersion>(version)) return "qcow2";
  if (std::holds_alternative<VdiContainerVersion>(version)) return "vdi";
  return "raw";
}

}  // namespace kolvatine::py
