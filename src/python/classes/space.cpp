// The StorageSpace and File handles: views, never instances. Each verb walks the space's path
// under the session lock, composes the space through the same door, runs one operation and
// converts the answer after the lock is released.
#include <variant>

#include "common/format_text.hpp"
#include "common/quote.hpp"
#include "python/frame/args.hpp"
#include "python/frame/bytes_out.hpp"
#include "python/frame/convert.hpp"
#include "python/classes/entry_records.hpp"
#include "python/classes/file_source.hpp"
#include "python/frame/handle.hpp"
#include "python/classes/space.hpp"
#include "python/classes/class_slots.hpp"
#include "session/medium_verbs.hpp"

namespace kolvatine::py {

namespace {

// A StorageSpace object's state. The facts are taken once, when the handle is minted, and the
// getters read them without taking the session lock. The path is walked again on every verb.
struct SpaceHandle {
  SpaceFacts facts;
  SpacePath path;
};

// A File object's state: the path back to its space and the file it names there.
struct FileView {
  // A copy of the minting space's path, so each File verb reaches the file through the same
  // medium, partition and declared space that its space handle would.
  SpacePath path;
  std::string asked;  // the path exactly as the caller passed it
  Entry entry;        // as of minting
};

// Walks the path and runs `body(space)` with the session locked.
template <class T, class F>
Result<T> on_space(const SpacePath& path, F&& body) {
  // When a layer is set, it alone decides how the space is reached; the session, media id and
  // ordinal fields are not consulted.
  if (path.layer) {
    // A layer is immutable and owned: nothing is locked, and its partition is composed afresh.
    const LayerPartition partition = KV_TRY(resolve_layer_partition(*path.layer));
    StorageSpace space = KV_TRY(layer_resolve_door(partition, path.declared_id));
    return body(space);
  }
  // Without a layer, the space is reached through a pooled medium. Both the session and the media
  // id must be present, or the verb is refused with NotFound before any lock is taken.
  if (!path.session || !path.media_id)
    return fail_io(ErrorCategory::NotFound, "this space names no medium to be resolved through");
  if (!path.ordinal) return fail_io(ErrorCategory::NotFound, "this space names no partition to be reached through");
  // The lock is held for the whole of `body`, so `body` must only produce core values. `run`
  // converts them into Python objects after this call returns and the lock is released.
  return locked(path.session, [&](SessionPools& pools) -> Result<T> {
    // The medium is looked up again on every call. A medium released after this handle was minted
    // is refused by name rather than reached through a stale pointer.
    PooledMedium* medium = find_medium(pools, *path.media_id);
    if (!medium) return fail_io(ErrorCategory::NotFound, "the medium this space reads was released");
    const Partition* found = nullptr;
    // A linear scan that stops at the first partition whose ordinal matches.
    for (const Partition& p : medium->partitions.partitions)
      if (p.ordinal == *path.ordinal) {
        found = &p;
        break;
      }
    if (!found)
      return fail_io(ErrorCategory::NotFound,
                     format_text("the medium this space reads holds no partition {}", *path.ordinal));
    // `resolve_door` gets a copy of the record rather than a pointer into the medium's partition
    // list.
    const Partition record = *found;
    // `declared_id` picks which of the partition's spaces is composed; `body` runs on the space
    // the door answers.
    StorageSpace space = KV_TRY(resolve_door(*medium, record, path.declared_id));
    return body(space);
  });
}

// Shared by every verb. `read` runs under the lock (or on the layer), and `convert` runs only
// after `on_space` returns, so no Python object is built while the lock is held. On failure the
// core error is raised and nullptr answered, and `convert` is never called.
template <class T, class Read, class Convert>
PyObject* run(PyObject* self, const SpacePath& path, Read&& read, Convert&& convert) {
  Result<T> value = on_space<T>(path, read);
  if (!value) return raise_core(value.error());
  return convert(*value);
}

// A verb that answers None: the body's Status alone decides.
template <class F>
PyObject* run_none(PyObject* self, const SpacePath& path, F&& body) {
  // `bool` only marks success here; its value is ignored, and `convert` always answers None.
  return run<bool>(
      self, path,
      [&](StorageSpace& s) -> Result<bool> {
        KV_CHECK(body(s));
        return true;
      },
      [](bool) { return none(); });
}

// Both accessors answer a reference into the Python object's own storage, valid only while `self`
// is alive.
SpaceHandle& space_of(PyObject* self) { return handle_value<SpaceHandle>(self); }
FileView& file_of(PyObject* self) { return handle_value<FileView>(self); }

// An optional path that was left out becomes the empty string, which the verbs take as the
// namespace root. For example, `entries()` lists the root.
std::optional<std::string> path_arg(PyObject* value, bool optional) {
  if (optional && value == nullptr) return std::string();
  return arg_str(value, "path");
}

// A whole file's bytes: placed straight into the bytes object where the namespace tells the
// size first and the file is large, else copied out of read_file's answer. `file_first` asks
// the space for the file (as a File's verbs do) before reading it.
PyObject* whole_file(const SpacePath& path, const std::string& file, bool file_first) {
  using Read = std::variant<std::vector<std::uint8_t>, std::uint64_t>;
  // A file that keeps changing size between the two locks is read the plain way at last.
  constexpr int kPlacings = 4;
  // `attempt` counts the placed reads. On attempts 0 to 3 a large file with a known size may be
  // placed. From attempt 4 on, the size is never asked, so `read_file`'s vector is answered and
  // the loop always ends.
  for (int attempt = 0;; ++attempt) {
    Result<Read> read = on_space<Read>(path, [&](StorageSpace& s) -> Result<Read> {
      // A File's verbs ask for the file again first, so a file removed since its handle was minted
      // fails here.
      if (file_first) KV_CHECK(storage_space_get_file(s, file));
      NamespaceCatalog* catalog = KV_TRY(namespace_of(s));
      if (attempt < kPlacings) {
        // The namespace may not know the size without reading the file; nullopt sends the read
        // down the plain path.
        const std::optional<std::uint64_t> size = KV_TRY(catalog->whole_file_size(file));
        // Placement is used only for sizes of at least kPlacedReadBytes that still fit a
        // Py_ssize_t. Smaller files are copied out of a vector instead.
        if (size && *size >= kPlacedReadBytes && *size <= static_cast<std::uint64_t>(PY_SSIZE_T_MAX)) return Read(*size);
      }
      return Read(KV_TRY(catalog->read_file(file)));
    });
    if (!read) return raise_core(read.error());
    // The plain path: the vector filled under the lock is copied into a new bytes object after the
    // lock is released.
    if (const auto* bytes = std::get_if<std::vector<std::uint8_t>>(&*read)) return bytes_of(*bytes);
    bool changed = false;
    // `placed_bytes` takes a bytes object of the size learned under the first lock, then fills it
    // under a second lock.
    PyObject* out = placed_bytes(
        std::get<std::uint64_t>(*read),
        [&](std::span<std::uint8_t> buffer) {
          // The lock was released between the two calls, so the path is walked again, and for a
          // File the file is asked for again, before its bytes are written into the buffer.
          return on_space<bool>(path, [&](StorageSpace& s) -> Result<bool> {
            if (file_first) KV_CHECK(storage_space_get_file(s, file));
            return KV_TRY(namespace_of(s))->read_whole_file_into(file, buffer);
          });
        },
        &changed);
    // Only a failed placement that flagged `changed` loops again. A success, or any other failure
    // (with its exception set), is answered as is.
    if (out || !changed) return out;
  }
}

// ---- StorageSpace ----

#define KV_SPACE_FACT(NAME, DOC, EXPR)                                                                      \
  PyGetSetDef {                                                                                             \
    NAME, [](PyObject* self, void*) {                                                                       \
      return with_access<Access::Shared>(self, [&]() -> PyObject* { const SpaceFacts& f = space_of(self).facts; return EXPR; }); \
    }, nullptr, DOC, nullptr                                                                                \
  }

// Each getter takes shared access and reads the snapshot through `f`. `has_namespace` follows from
// whether a kind was found, and `is_addressable` from whether an extent start was recorded.
PyGetSetDef g_space_getset[] = {
    KV_SPACE_FACT("kind", "The namespace's kind in its stable spelling, such as \"FAT12\" or \"hdos\"; None where the "
                          "space bears no namespace.",
                  to_py_optional(f.kind)),
    KV_SPACE_FACT("volume_id", "The identity the inspection report issued for the volume, or None.",
                  to_py_optional_u64(f.volume_id)),
    KV_SPACE_FACT("start_bytes", "Where the space starts in the presented disk, or None.", to_py_optional_u64(f.start)),
    KV_SPACE_FACT("length_bytes", "How far the space runs, or None.", to_py_optional_u64(f.length)),
    KV_SPACE_FACT("has_namespace", "Whether the space bears a namespace (files to name).", to_py_bool(f.kind.has_value())),
    KV_SPACE_FACT("is_addressable", "Whether the space has an extent to read and write by position.",
                  to_py_bool(f.start.has_value())),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

#undef KV_SPACE_FACT

// The arguments of the verbs: each parser answers none with the exception set.

std::optional<std::string> path_args(const char* function, PyObject* args, PyObject* kwargs, bool optional) {
  // The path is a required argument only for the verbs that need it; `entries` and `files` leave
  // it optional.
  const Param params[] = {{"path", !optional}};
  PyObject* v[1];
  // On a bad argument, `extract_args` has already set the Python exception, so the caller only
  // returns nullptr.
  if (!extract_args(function, params, args, kwargs, v)) return std::nullopt;
  return path_arg(v[0], optional);
}

// A first argument (the path, or an offset) and the bytes to write. A bytes object never
// changes and the call's arguments hold it, so its bytes are written from where they are.
template <class First>
struct WithBytes {
  First first;
  std::span<const std::uint8_t> bytes;
};

template <class First, class Convert>
std::optional<WithBytes<First>> with_bytes_args(const char* function, const char* first_name, const char* bytes_name,
                                               PyObject* args, PyObject* kwargs, Convert&& convert_first) {
  // Both arguments are required. The first is converted by the verb's own converter, so the same
  // parser serves an offset or a path.
  const Param params[] = {{first_name}, {bytes_name}};
  PyObject* v[2];
  if (!extract_args(function, params, args, kwargs, v)) return std::nullopt;
  // A failed conversion has set its exception; the bytes argument is not looked at.
  std::optional<First> first = convert_first(v[0]);
  if (!first) return std::nullopt;
  const auto bytes = arg_bytes(v[1], bytes_name);
  if (!bytes) return std::nullopt;
  return WithBytes<First>{std::move(*first), *bytes};
}

// Runs one verb of the space's namespace.
template <class T, class Verb, class Convert>
PyObject* run_on_namespace(PyObject* self, Verb&& verb, Convert&& convert) {
  // A space that bears no namespace fails in `namespace_of`, so every namespace verb raises there
  // before the verb itself runs.
  return run<T>(
      self, space_of(self).path,
      [&](StorageSpace& s) -> Result<T> {
        NamespaceCatalog* catalog = KV_TRY(namespace_of(s));
        return verb(*catalog);
      },
      std::forward<Convert>(convert));
}

// A writing verb of the space: whole, or refused with nothing changed.
template <class F>
PyObject* run_write(PyObject* self, const SpacePath& path, F&& body) {
  // A space with no medium behind it writes directly. Otherwise the body runs inside
  // `write_undoably` on the medium, so a refused write leaves the medium unchanged.
  return run_none(self, path, [&](StorageSpace& s) -> Status {
    if (!s.medium) return body(s);
    return write_undoably(s.medium->medium, [&] { return body(s); });
  });
}

template <class Verb>
PyObject* run_write_on_namespace(PyObject* self, Verb&& verb) {
  // The namespace lookup runs inside the undoable write, so a space without a namespace is refused
  // through the same path.
  return run_write(self, space_of(self).path, [&](StorageSpace& s) -> Status {
    NamespaceCatalog* catalog = KV_TRY(namespace_of(s));
    return verb(*catalog);
  });
}

template <class F>
PyObject* space_method(PyObject* self, F&& body) {
  // Every StorageSpace verb runs under shared access to the handle, which keeps `space_of(self)`
  // valid for the call.
  return with_access<Access::Shared>(self, std::forward<F>(body));
}

// Asking for a path where nothing exists is not an error: `stat` answers nullopt, and the verb
// answers None.
PyObject* space_stat(PyObject* self, PyObject* args, PyObject* kwargs) {
  return space_method(self, [&]() -> PyObject* {
    const auto path = path_args("stat", args, kwargs, false);
    if (!path) return nullptr;
    return run_on_namespace<std::optional<Entry>>(
        self, [&](NamespaceCatalog& c) { return c.stat(*path); },
        [](const std::optional<Entry>& e) { return e ? make_entry(*e) : none(); });
  });
}

// Entries are answered in the namespace's own order; `make_entry_list` builds the Python list
// after the lock is released.
PyObject* space_entries(PyObject* self, PyObject* args, PyObject* kwargs) {
  return space_method(self, [&]() -> PyObject* {
    const auto path = path_args("entries", args, kwargs, true);
    if (!path) return nullptr;
    return run_on_namespace<std::vector<Entry>>(
        self, [&](NamespaceCatalog& c) { return c.entries(*path); },
        [](const std::vector<Entry>& e) { return make_entry_list(e); });
  });
}

PyObject* space_files(PyObject* self, PyObject* args, PyObject* kwargs) {
  return space_method(self, [&]() -> PyObject* {
    const auto path = path_args("files", args, kwargs, true);
    if (!path) return nullptr;
    // The sources are gathered under the session's lock and wrapped once it is released.
    std::vector<FileSource> gathered;
    // `bool` only signals success here. The real answer travels in `gathered`, which the converter
    // moves from once, after the lock is released.
    return run<bool>(
        self, space_of(self).path,
        [&](StorageSpace& s) -> Result<bool> {
          // Refused by `storage_space_files` where the namespace cannot gather sources, so the
          // error is raised and `gathered` stays empty.
          gathered = KV_TRY(storage_space_files(s, *path));
          return true;
        },
        [&](bool) { return make_file_source_list(std::move(gathered)); });
  });
}

// The label takes no arguments; a namespace whose format has no label answers nullopt, which
// becomes None.
PyObject* space_label(PyObject* self, PyObject* args, PyObject* kwargs) {
  return space_method(self, [&]() -> PyObject* {
    if (!no_args("label", args, kwargs)) return nullptr;
    return run_on_namespace<std::optional<VolumeLabel>>(
        self, [](NamespaceCatalog& c) { return c.label(); },
        [](const std::optional<VolumeLabel>& l) { return l ? make_volume_label(*l) : none(); });
  });
}

// Answers the namespace's recognition evidence as a Python list of strings.
PyObject* space_evidence(PyObject* self, PyObject* args, PyObject* kwargs) {
  return space_method(self, [&]() -> PyObject* {
    if (!no_args("evidence", args, kwargs)) return nullptr;
    return run_on_namespace<std::vector<std::string>>(
        self, [](NamespaceCatalog& c) { return c.evidence(); },
        [](const std::vector<std::string>& lines) { return text_list(lines); });
  });
}

// Declared ahead because the File type's tables, which `make_file` relies on, are defined further
// down.
PyObject* make_file(const SpacePath& path, std::string asked, Entry entry);

PyObject* space_get_file(PyObject* self, PyObject* args, PyObject* kwargs) {
  return space_method(self, [&]() -> PyObject* {
    const auto path = path_args("get_file", args, kwargs, false);
    if (!path) return nullptr;
    // A reference to the space handle's path. The File it mints copies this path, so the File
    // outlives nothing of this call.
    const SpacePath& sp = space_of(self).path;
    return run<Entry>(
        self, sp, [&](StorageSpace& s) { return storage_space_get_file(s, *path); },
        [&](const Entry& e) { return make_file(sp, *path, e); });
  });
}

PyObject* space_read_file(PyObject* self, PyObject* args, PyObject* kwargs) {
  return space_method(self, [&]() -> PyObject* {
    const auto path = path_args("read_file", args, kwargs, false);
    if (!path) return nullptr;
    // No File exists yet to be asked for again, so `file_first` is false, and a missing path is
    // reported by the namespace read itself.
    return whole_file(space_of(self).path, *path, false);
  });
}

PyObject* space_read_at(PyObject* self, PyObject* args, PyObject* kwargs) {
  return space_method(self, [&]() -> PyObject* {
    const auto span = span_args("read_at", args, kwargs);
    if (!span) return nullptr;
    const SpacePath& path = space_of(self).path;
    // A large span is read in two locked steps. The first only checks that the span lies within
    // the extent, so a bad span is refused before `placed_bytes` allocates anything. The second
    // walks the path again and reads into the placed buffer.
    if (span->length >= kPlacedReadBytes) {
      Status judged = on_space<void>(path, [&](StorageSpace& s) { return check_space_span(s, span->offset, span->length); });
      if (!judged) return raise_core(judged.error());
      return placed_bytes(span->length, [&](std::span<std::uint8_t> out) {
        return on_space<bool>(path, [&](StorageSpace& s) -> Result<bool> {
          KV_CHECK(storage_space_read_at(s, span->offset, out));
          return true;
        });
      });
    }
    // A span below kPlacedReadBytes is checked, read into a vector and copied out, all under one
    // lock.
    return run<std::vector<std::uint8_t>>(
        self, path,
        [&](StorageSpace& s) -> Result<std::vector<std::uint8_t>> {
          // The buffer is taken only for a span the extent holds.
          KV_CHECK(check_space_span(s, span->offset, span->length));
          // The cast cannot truncate here, because `check_space_span` has already accepted the
          // span for this extent.
          std::vector<std::uint8_t> buffer(static_cast<std::size_t>(span->length));
          KV_CHECK(storage_space_read_at(s, span->offset, buffer));
          return buffer;
        },
        bytes_of<std::vector<std::uint8_t>>);
  });
}

// Adapters with the one-argument signature that `with_bytes_args` expects of its converter.
std::optional<std::uint64_t> offset_arg(PyObject* value) { return arg_u64(value, "offset"); }
std::optional<std::string> required_path_arg(PyObject* value) { return path_arg(value, false); }

// The offset is relative to this space, not to the whole disk. The bytes are written from the
// caller's bytes object without being copied.
PyObject* space_write_at(PyObject* self, PyObject* args, PyObject* kwargs) {
  return space_method(self, [&]() -> PyObject* {
    const auto write = with_bytes_args<std::uint64_t>("write_at", "offset", "data", args, kwargs, offset_arg);
    if (!write) return nullptr;
    return run_write(self, space_of(self).path,
                     [&](StorageSpace& s) { return storage_space_write_at(s, write->first, write->bytes); });
  });
}

PyObject* space_write_file(PyObject* self, PyObject* args, PyObject* kwargs) {
  return space_method(self, [&]() -> PyObject* {
    // The whole `contents` becomes the file, created or overwritten, through the undoable write in
    // `run_write`.
    const auto write = with_bytes_args<std::string>("write_file", "path", "contents", args, kwargs, required_path_arg);
    if (!write) return nullptr;
    return run_write_on_namespace(self, [&](NamespaceCatalog& c) { return c.write_file(write->first, write->bytes); });
  });
}

PyObject* space_resize_file(PyObject* self, PyObject* args, PyObject* kwargs) {
  return space_method(self, [&]() -> PyObject* {
    // Parsed inline because the two arguments convert to different kinds: a string path and an
    // unsigned size.
    static const Param params[] = {{"path"}, {"size"}};
    PyObject* v[2];
    if (!extract_args("resize_file", params, args, kwargs, v)) return nullptr;
    const auto path = path_arg(v[0], false);
    if (!path) return nullptr;
    const auto size = arg_u64(v[1], "size");
    if (!size) return nullptr;
    // A size larger than the current one grows the file, and a smaller one shrinks it; either
    // change is undone as a whole if the namespace refuses it.
    return run_write_on_namespace(self, [&](NamespaceCatalog& c) { return c.resize_file(*path, *size); });
  });
}

PyObject* space_make_directory(PyObject* self, PyObject* args, PyObject* kwargs) {
  return space_method(self, [&]() -> PyObject* {
    const auto path = path_args("make_directory", args, kwargs, false);
    if (!path) return nullptr;
    // Parents are created as needed, and an existing directory is accepted unchanged, so calling
    // this twice is not an error.
    return run_write_on_namespace(self, [&](NamespaceCatalog& c) { return c.make_directory(*path); });
  });
}

// Built only from the snapshot facts, without the session lock. An absent kind or volume id prints
// as None, and a present kind prints quoted inside Some(...).
PyObject* space_repr(PyObject* self) {
  return guarded(self, [&] {
    const SpaceFacts& f = space_of(self).facts;
    const std::string kind = f.kind ? format_text("Some({})", quote_text(*f.kind)) : std::string("None");
    const std::string id = f.volume_id ? std::to_string(*f.volume_id) : std::string("None");
    return to_py(format_text("StorageSpace(kind={}, volume_id={})", kind, id));
  });
}

// Each function takes (self, args, kwargs), so it is cast through a plain function pointer to the
// PyCFunction shape, with METH_VARARGS | METH_KEYWORDS telling Python to pass keywords.
#define KV_METHOD(NAME, FN, DOC) \
  { NAME, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&FN)), METH_VARARGS | METH_KEYWORDS, DOC }

// The docstrings begin with a `name($self, ...)\n--\n\n` signature line, the form Python reads as
// the method's text signature.
PyMethodDef g_space_methods[] = {
    KV_METHOD("stat", space_stat,
              "stat($self, path)\n--\n\nThe entry at `path`, or None when nothing exists there."),
    KV_METHOD("entries", space_entries,
              "entries($self, path=\"\")\n--\n\nThe directory's entries in the namespace's order; the root by default."),
    KV_METHOD("files", space_files,
              "files($self, path=\"\")\n--\n\n"
              "Every file under `path`, gathered as a load's sources; only an archive's namespace gathers them."),
    KV_METHOD("label", space_label,
              "label($self)\n--\n\nThe volume's label answered whole, or None where the format carries no label field."),
    KV_METHOD("evidence", space_evidence, "evidence($self)\n--\n\nWhat recognized this namespace, in readable lines."),
    KV_METHOD("get_file", space_get_file, "get_file($self, path)\n--\n\nThe file at `path`, as a File handle."),
    KV_METHOD("read_file", space_read_file, "read_file($self, path)\n--\n\nThe whole file's contents."),
    KV_METHOD("read_at", space_read_at,
              "read_at($self, offset, length)\n--\n\nExactly `length` bytes at `offset` within this space."),
    KV_METHOD("write_at", space_write_at,
              "write_at($self, offset, data)\n--\n\n"
              "Writes `data` at `offset` within this space; buffered until Medium.commit()."),
    KV_METHOD("write_file", space_write_file,
              "write_file($self, path, contents)\n--\n\n"
              "Creates the file, or overwrites an existing one; buffered until Medium.commit()."),
    KV_METHOD("resize_file", space_resize_file,
              "resize_file($self, path, size)\n--\n\n"
              "Sets the file's size in bytes, creating it when absent: bytes kept stay in place, a grown region\n"
              "reads as zeros."),
    KV_METHOD("make_directory", space_make_directory,
              "make_directory($self, path)\n--\n\n"
              "Ensures a directory exists at `path`: missing parents are created, and a path that already\n"
              "leads to a directory succeeds unchanged."),
    {nullptr, nullptr, 0, nullptr},
};

// ---- File ----

PyGetSetDef g_file_getset[] = {
    {"path",
     [](PyObject* self, void*) { return with_access<Access::Shared>(self, [&] { return to_py(file_of(self).asked); }); },
     nullptr, "The path this file was reached by.", nullptr},
    {"name",
     [](PyObject* self, void*) { return with_access<Access::Shared>(self, [&] { return to_py(file_of(self).entry.name); }); },
     nullptr, "The name as the filesystem stores it.", nullptr},
    {"size_bytes",
     [](PyObject* self, void*) {
       // Reports the size recorded when the File was minted; a later `resize_file` or `write_file`
       // is not seen until `get_file` is called again.
       return with_access<Access::Shared>(self, [&] { return to_py_u64(file_of(self).entry.size_bytes); });
     },
     nullptr, "What the filesystem claims this file's size is.", nullptr},
    {"entry",
     [](PyObject* self, void*) { return with_access<Access::Shared>(self, [&] { return make_entry(file_of(self).entry); }); },
     nullptr, "This file's entry, declared facts included.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Walks the space and asks it for the file again, then runs `verb` on the space's namespace;
// answers None where the verb answers nothing.
template <class T, class Verb, class Convert>
PyObject* run_on_file(PyObject* self, Verb&& verb, Convert&& convert) {
  // Every File verb first asks the space for the file by the path it was reached by. A file
  // removed, or a medium released, since minting is refused before `verb` runs.
  const FileView& f = file_of(self);
  Result<T> r = on_space<T>(f.path, [&](StorageSpace& s) -> Result<T> {
    KV_CHECK(storage_space_get_file(s, f.asked));
    // A `bool` answer marks a verb that returns a Status, which is checked and turned into `true`.
    // Any other `T` is the verb's own result.
    if constexpr (std::is_same_v<T, bool>) {
      KV_CHECK(verb(s, f.asked));
      return true;
    } else {
      return verb(s, f.asked);
    }
  });
  if (!r) return raise_core(r.error());
  return convert(*r);
}

// The converter for File verbs that answer None.
PyObject* answer_none(bool) { return none(); }

PyObject* file_bytes_m(PyObject* self, PyObject* args, PyObject* kwargs) {
  return with_access<Access::Shared>(self, [&]() -> PyObject* {
    if (!no_args("bytes", args, kwargs)) return nullptr;
    const FileView& f = file_of(self);
    // `file_first` is true, so each of the two locked reads inside `whole_file` checks again that
    // the file still exists.
    return whole_file(f.path, f.asked, true);
  });
}

PyObject* file_read_at_m(PyObject* self, PyObject* args, PyObject* kwargs) {
  return with_access<Access::Shared>(self, [&]() -> PyObject* {
    const auto span = span_args("read_at", args, kwargs);
    if (!span) return nullptr;
    // A large span uses `judge` twice. The first lock checks the span before any buffer is
    // allocated. The second lock repeats the check, because the file could have changed in
    // between, and then reads into the placed buffer.
    if (span->length >= kPlacedReadBytes) {
      const FileView& f = file_of(self);
      // The buffer is taken only for a span the file holds.
      auto judge = [&](StorageSpace& s) -> Result<NamespaceCatalog*> {
        KV_CHECK(storage_space_get_file(s, f.asked));
        NamespaceCatalog* catalog = KV_TRY(namespace_of(s));
        KV_CHECK(catalog->check_file_span(f.asked, span->offset, span->length));
        return catalog;
      };
      // Only whether `judge` succeeded matters here; the catalog pointer it answers is dropped
      // once the lock is released.
      Result<bool> judged = on_space<bool>(f.path, [&](StorageSpace& s) -> Result<bool> {
        KV_CHECK(judge(s));
        return true;
      });
      if (!judged) return raise_core(judged.error());
      return placed_bytes(span->length, [&](std::span<std::uint8_t> out) {
        return on_space<bool>(f.path, [&](StorageSpace& s) -> Result<bool> {
          NamespaceCatalog* catalog = KV_TRY(judge(s));
          KV_CHECK(catalog->read_file_at(f.asked, span->offset, out));
          return true;
        });
      });
    }
    // A small span runs under one lock through `run_on_file`, which has already asked for the file
    // before this lambda checks and reads the span.
    return run_on_file<std::vector<std::uint8_t>>(
        self,
        [&](StorageSpace& s, const std::string& path) -> Result<std::vector<std::uint8_t>> {
          NamespaceCatalog* catalog = KV_TRY(namespace_of(s));
          // The buffer is taken only for a span the file holds.
          KV_CHECK(catalog->check_file_span(path, span->offset, span->length));
          // Safe to size from `length`, because `check_file_span` has just confirmed the span lies
          // within the file.
          std::vector<std::uint8_t> buffer(static_cast<std::size_t>(span->length));
          KV_CHECK(catalog->read_file_at(path, span->offset, buffer));
          return buffer;
        },
        bytes_of<std::vector<std::uint8_t>>);
  });
}

PyObject* file_write_at_m(PyObject* self, PyObject* args, PyObject* kwargs) {
  return with_access<Access::Shared>(self, [&]() -> PyObject* {
    const auto write = with_bytes_args<std::uint64_t>("write_at", "offset", "data", args, kwargs, offset_arg);
    if (!write) return nullptr;
    // The write happens in place within the file's current size. A space with a medium wraps it in
    // `write_undoably`, as `run_write` does for the space's own verbs.
    return run_on_file<bool>(
        self,
        [&](StorageSpace& s, const std::string& path) -> Status {
          NamespaceCatalog* catalog = KV_TRY(namespace_of(s));
          if (!s.medium) return catalog->write_file_at(path, write->first, write->bytes);
          return write_undoably(s.medium->medium,
                                [&] { return catalog->write_file_at(path, write->first, write->bytes); });
        },
        answer_none);
  });
}

// A verb that turns the file into something a load takes: the core answer is made under the
// session's lock and wrapped once it is released.
template <class T, Result<T> (*Verb)(StorageSpace&, std::string_view), PyObject* (*Make)(T)>
PyObject* file_minting_verb(PyObject* self, PyObject* args, PyObject* kwargs, const char* name) {
  // `minted` is filled under the lock and moved into `Make` only after the lock is released.
  // `Make` runs only when the verb succeeded, so `*minted` is always set by then.
  return with_access<Access::Shared>(self, [&]() -> PyObject* {
    if (!no_args(name, args, kwargs)) return nullptr;
    std::optional<T> minted;
    return run_on_file<bool>(
        self,
        [&](StorageSpace& s, const std::string& path) -> Status {
          minted = KV_TRY(Verb(s, path));
          return {};
        },
        [&](bool) { return Make(std::move(*minted)); });
  });
}

// The file becomes a load's source; a namespace that is not an archive refuses it through
// `file_source`.
PyObject* file_source_m(PyObject* self, PyObject* args, PyObject* kwargs) {
  return file_minting_verb<FileSource, &file_source, &make_file_source>(self, args, kwargs, "source");
}
// The file becomes a Discovery handle of its own through `make_discovery`.
PyObject* file_discover_m(PyObject* self, PyObject* args, PyObject* kwargs) {
  return file_minting_verb<Discovery, &file_discover, &make_discovery>(self, args, kwargs, "discover");
}

// Shows the path as the caller passed it and the size recorded when the File was minted.
PyObject* file_repr(PyObject* self) {
  return guarded(self, [&] {
    const FileView& f = file_of(self);
    return to_py(format_text("File(path={}, size_bytes={})", quote_text(f.asked), f.entry.size_bytes));
  });
}

PyMethodDef g_file_methods[] = {
    KV_METHOD("bytes", file_bytes_m, "bytes($self)\n--\n\nThe whole file, copied out."),
    KV_METHOD("read_at", file_read_at_m,
              "read_at($self, offset, length)\n--\n\nExactly `length` bytes from `offset`. The span must lie within the file."),
    KV_METHOD("write_at", file_write_at_m,
              "write_at($self, offset, data)\n--\n\n"
              "Writes `data` at `offset` in place; the span must lie within the file's current size.\n"
              "Buffered until Medium.commit()."),
    KV_METHOD("source", file_source_m,
              "source($self)\n--\n\nThe file as a load's source; only a file of an archive's namespace yields one."),
    KV_METHOD("discover", file_discover_m,
              "discover($self)\n--\n\nThe file opened as an artifact of its own; only an archive entry yields one."),
    {nullptr, nullptr, 0, nullptr},
};

#undef KV_METHOD

// A null type means the class could not be looked up; this answers nullptr, and the handle is
// built only when the type exists.
PyObject* make_file(const SpacePath& path, std::string asked, Entry entry) {
  PyTypeObject* type = file_type();
  if (!type) return nullptr;
  return make_handle(type, FileView{path, std::move(asked), std::move(entry)});
}

}  // namespace

// Volume id, start and length are all set together, and only when the space has an extent. The
// kind is set only when `storage_space_kind` succeeds; its error is dropped, so a failed lookup
// reads as "no namespace".
SpaceFacts space_facts(const StorageSpace& space) {
  SpaceFacts facts;
  if (space.extent) {
    facts.volume_id = space.extent->volume_id;
    facts.start = space.extent->start;
    facts.length = space.extent->length;
  }
  if (Result<std::string> kind = storage_space_kind(space)) facts.kind = *kind;
  return facts;
}

// The StorageSpace class is looked up in the module's class registry; `create_storage_space_type`
// is the function that creates it.
PyTypeObject* storage_space_type() { return module_class(classes::StorageSpace); }

// Registers a handle type that has no constructor slot of its own, so StorageSpace objects come
// from `make_storage_space`.
PyTypeObject* create_storage_space_type(PyObject* module) {
  return create_handle_type(module, HandleSpec{
        "kolvatine.StorageSpace",
        "The space a partition composes: an addressed extent read and written by position, and a namespace\n"
        "reached by the file verbs, which live on this class and nowhere else. It is a view: every verb\n"
        "reaches its space again, so a released medium is refused by name.",
        g_space_methods, g_space_getset, nullptr, &space_repr});
}
PyTypeObject* file_type() { return module_class(classes::File); }

// Registers File the same way; its objects are minted only by `space_get_file` through
// `make_file`.
PyTypeObject* create_file_type(PyObject* module) {
  return create_handle_type(module, HandleSpec{
        "kolvatine.File", "One file, named by the filesystem that holds it.", g_file_methods, g_file_getset, nullptr,
        &file_repr});
}

// The public minting point for StorageSpace. The facts and path are moved into the handle, and no
// lock is taken or check made here; the first verb is what reaches the space.
PyObject* make_storage_space(SpaceFacts facts, SpacePath path) {
  PyTypeObject* type = storage_space_type();
  if (!type) return nullptr;
  return make_handle(type, SpaceHandle{std::move(facts), std::move(path)});
}

}  // namespace kolvatine::py
