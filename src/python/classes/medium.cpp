// The Medium handle: a session reference and a media id, looked up again on every call.
#include <vector>

#include "session/medium_verbs.hpp"
#include "session/inspection.hpp"
#include "session/medium_verbs.hpp"
#include "python/frame/args.hpp"
#include "python/frame/bytes_out.hpp"
#include "python/frame/convert.hpp"
#include "python/classes/geometry_records.hpp"
#include "python/frame/handle.hpp"
#include "python/classes/identification_records.hpp"
#include "python/classes/inspection_records.hpp"
#include "python/classes/raw_report.hpp"
#include "python/classes/shared_session.hpp"
#include "python/classes/class_slots.hpp"
#include "python/classes/flux_layers.hpp"

namespace kolvatine::py {

namespace {

// The handle keeps only a session reference and a media id, never a pointer into the pool. Each
// call finds the medium again by id, so a released medium fails with NotFound instead of leaving a
// dangling reference. An id of 0 is only the default before `make_medium` fills it in.
struct MediumHandle {
  SessionRef session;
  std::uint64_t id = 0;
};


// The message of the NotFound error that `on_medium` returns when the pool no longer holds the
// handle's id.
constexpr const char kReleased[] = "this medium was released";

// Runs `body(pooled)` under the session mutex on the medium the handle names.
template <class T, class F>
Result<T> on_medium(PyObject* self, F&& body) {
  // Every medium access goes through here. `locked` runs the lambda with the session's pools, and
  // `find_medium` returns null once the id was released. The body's `Result` is passed back
  // unchanged. `T` may be `void`, as in `read_at`, where the body yields a `Status`.
  const MediumHandle& h = handle_value<MediumHandle>(self);
  return locked(h.session, [&](SessionPools& pools) -> Result<T> {
    PooledMedium* pooled = find_medium(pools, h.id);
    if (!pooled) return fail_io(ErrorCategory::NotFound, kReleased);
    return body(*pooled);
  });
}

// A getter: read a C++ value under the lock, convert it after.
template <class T, class Read, class Convert>
PyObject* medium_getter(PyObject* self, Read&& read, Convert&& convert) {
  // The conversion runs after `on_medium` has returned, so the Python object is built outside the
  // session lock. Only the plain C++ value is read while the lock is held. An error is handed to
  // `raise_core` and never reaches `convert`.
  return with_access<Access::Shared>(self, [&]() -> PyObject* {
    Result<T> value = on_medium<T>(self, read);
    if (!value) return raise_core(value.error());
    return convert(*value);
  });
}

using OptText = std::optional<std::string>;

// This and the helpers below take plain function pointers. Each getter therefore passes a
// capture-less lambda, usually with an explicit return type, so that the lambda converts to the
// pointer type.
PyObject* get_opt_text(PyObject* self, Result<OptText> (*read)(PooledMedium&)) {
  return medium_getter<OptText>(self, read, [](const OptText& t) { return to_py_optional(t); });
}

PyObject* get_text(PyObject* self, Result<std::string> (*read)(PooledMedium&)) {
  return medium_getter<std::string>(self, read, [](const std::string& t) { return to_py(t); });
}

PyObject* get_bool(PyObject* self, Result<bool> (*read)(PooledMedium&)) {
  return medium_getter<bool>(self, read, [](bool b) { return to_py_bool(b); });
}

PyObject* get_u64(PyObject* self, Result<std::uint64_t> (*read)(PooledMedium&)) {
  return medium_getter<std::uint64_t>(self, read, [](std::uint64_t v) { return to_py_u64(v); });
}

// Every format getter reads the same `ContainerVersion` under the lock and differs only in how it
// converts the value.
PyObject* get_format(PyObject* self, PyObject* (*convert)(const ContainerVersion&)) {
  return medium_getter<ContainerVersion>(
      self, [](PooledMedium& m) { return medium_format(m.medium); }, convert);
}

// Each entry has a null setter, so every attribute is read-only. The all-null entry at the end
// terminates the table, as CPython requires.
PyGetSetDef g_getset[] = {
    {"id",
     [](PyObject* self, void*) {
       // This reads the id straight from the handle without `on_medium`. No pool lookup happens,
       // which is why it still answers after release.
       return with_access<Access::Shared>(self, [&] { return to_py_u64(handle_value<MediumHandle>(self).id); });
     },
     nullptr, "The media id; it answers even after the medium was released.", nullptr},
    {"is_linked",
     [](PyObject* self, void*) {
       // True exactly when the pooled medium's `holder` is set.
       return get_bool(self, [](PooledMedium& m) -> Result<bool> { return m.holder.has_value(); });
     },
     nullptr, "True while an attached device holds the medium.", nullptr},
    {"article",
     [](PyObject* self, void*) {
       return get_text(self, [](PooledMedium& m) -> Result<std::string> { return std::string(medium_article(m.medium).id); });
     },
     nullptr, "The stable spelling of the medium's article.", nullptr},
    {"device_type",
     [](PyObject* self, void*) {
       return get_opt_text(self, [](PooledMedium& m) -> Result<OptText> {
         // An empty device type maps to None rather than to a spelling.
         const auto type = medium_device_type(m.medium);
         if (!type) return OptText{};
         return OptText(std::string(device_type_spelling(type)));
       });
     },
     nullptr, "The device type that recorded the content, or None (an archive's and an authored blank's true answer).",
     nullptr},
    {"authored_as",
     [](PyObject* self, void*) {
       return get_opt_text(self, [](PooledMedium& m) -> Result<OptText> {
         // Only the `AuthoredMedium` alternative of the medium variant carries a kind; every other
         // alternative yields None.
         if (const auto* a = std::get_if<AuthoredMedium>(&m.medium)) return OptText(std::string(a->kind->spelling));
         return OptText{};
       });
     },
     nullptr, "The authored kind, or None for every medium that was loaded rather than authored.", nullptr},
    {"recorded_as",
     [](PyObject* self, void*) {
       return get_opt_text(self, [](PooledMedium& m) -> Result<OptText> {
         // Both conditions must hold: the medium was authored and it has a recorded layout. An
         // authored medium with nothing recorded gives None.
         if (const auto* a = std::get_if<AuthoredMedium>(&m.medium); a && a->recorded)
           return OptText(std::string(recording_layout_record(*a->recorded).spelling));
         return OptText{};
       });
     },
     nullptr, "The layout an author recorded onto an authored medium, or None.", nullptr},
    {"path",
     [](PyObject* self, void*) {
       return get_opt_text(self, [](PooledMedium& m) -> Result<OptText> { return medium_path(m.medium); });
     },
     nullptr, "The artifact the medium was loaded from, or None.", nullptr},
    {"image_path",
     [](PyObject* self, void*) {
       return get_opt_text(self, [](PooledMedium& m) -> Result<OptText> { return medium_image_path(m.medium); });
     },
     nullptr, "The resolved image path (for an image out of an archive, the entry name), or None.", nullptr},
    {"image_size_bytes",
     [](PyObject* self, void*) {
       return get_u64(self, [](PooledMedium& m) -> Result<std::uint64_t> { return medium_image_size_bytes(m.medium); });
     },
     nullptr, "The size in bytes of the raw plane: the image file's own bytes for a disk image.", nullptr},
    {"mode",
     [](PyObject* self, void*) {
       return get_text(self, [](PooledMedium& m) -> Result<std::string> {
         return std::string(assurance_access_spelling(medium_access(m.medium)));
       });
     },
     nullptr, "\"read-write\" or \"read-only\": the effective access mode.", nullptr},
    {"format",
     [](PyObject* self, void*) {
       // The result is the container kind's spelling, taken from the same version value that the
       // two version getters below inspect.
       return get_format(self, [](const ContainerVersion& v) { return to_py(container_kind_spelling(v)); });
     },
     nullptr, "The disk image's container format: \"raw\" (raw and H8D images), \"imd\", \"qcow2\" or \"vdi\".", nullptr},
    {"qcow2_version",
     [](PyObject* self, void*) {
       return get_format(self, [](const ContainerVersion& v) -> PyObject* {
         // The version number is returned only for the qcow2 alternative; any other container
         // gives None.
         if (const auto* q = std::get_if<Qcow2ContainerVersion>(&v)) return to_py_u64(q->version);
         return none();
       });
     },
     nullptr, "The qcow2 version (2 or 3) for a qcow2 image, None for a disk image of another format.", nullptr},
    {"vdi_version",
     [](PyObject* self, void*) {
       return get_format(self, [](const ContainerVersion& v) -> PyObject* {
         // The result is a 2-tuple of ints, for example (1, 1) for major 1, minor 1, built only
         // for the VDI alternative.
         if (const auto* d = std::get_if<VdiContainerVersion>(&v)) return tuple_of({to_py_u64(d->major), to_py_u64(d->minor)});
         return none();
       });
     },
     nullptr, "The VDI version as (major, minor) for a VDI image, None for a disk image of another format.", nullptr},
    {"size",
     [](PyObject* self, void*) {
       // The lambda has no declared return type. It relies on `content_size` itself returning
       // `Result<std::uint64_t>` to convert to the function-pointer type `get_u64` expects.
       return get_u64(self, [](PooledMedium& m) { return content_size(m.medium, "size"); });
     },
     nullptr, "The presented disk's size in bytes (the content plane).", nullptr},
    {"is_modified",
     [](PyObject* self, void*) {
       return get_bool(self, [](PooledMedium& m) -> Result<bool> { return medium_is_modified(m.medium); });
     },
     nullptr, "Whether uncommitted writes exist.", nullptr},
    {"partition_scheme",
     [](PyObject* self, void*) {
       // The pool's `scheme` optional is passed through unchanged, so an empty scheme becomes
       // None.
       return get_opt_text(self, [](PooledMedium& m) -> Result<OptText> { return m.partitions.scheme; });
     },
     nullptr, "\"mbr\" where the pool was established from an MBR table; None where the direct partition stands.", nullptr},
    {"geometry",
     [](PyObject* self, void*) {
       // The `Geometry` is copied out of the pooled medium under the lock. `make_geometry` then
       // builds the Python record from that copy after the lock is released.
       return medium_getter<Geometry>(
           self, [](PooledMedium& m) -> Result<Geometry> { return m.geometry; },
           [](const Geometry& g) { return make_geometry(g); });
     },
     nullptr, "The recording's coordinates as the evidence left them at load.", nullptr},
    {"assurance",
     [](PyObject* self, void*) {
       return medium_getter<Assurance>(
           self, [](PooledMedium& m) -> Result<Assurance> { return medium_assurance(m.medium); },
           [](const Assurance& a) { return make_assurance(a); });
     },
     nullptr, "What the open established about the evidence.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};


// `span_args` yields `(offset, length)` or signals failure, after which nullptr is returned.
// Lengths below `kPlacedReadBytes` are read into a vector under one lock and copied into bytes
// afterwards. Larger ones go through `placed_bytes`.
PyObject* read_at(PyObject* self, PyObject* args, PyObject* kwargs) {
  return with_access<Access::Shared>(self, [&]() -> PyObject* {
    const auto span = span_args("read_at", args, kwargs);
    if (!span) return nullptr;
    const auto [offset, length] = *span;
    // Large reads are validated under a first, separate lock, so an out-of-range span never causes
    // an allocation of `length` bytes.
    if (length >= kPlacedReadBytes) {
      // The span is judged before any memory is taken for it.
      Status judged = on_medium<void>(self, [&](PooledMedium& m) { return check_raw_read(m.medium, offset, length); });
      if (!judged) return raise_core(judged.error());
      // `placed_bytes` allocates `length` bytes and hands the span to the callback to fill. The
      // callback takes the lock again, because the first lock was released when `on_medium`
      // returned.
      return placed_bytes(length, [&](std::span<std::uint8_t> out) {
        return on_medium<bool>(self, [&](PooledMedium& m) -> Result<bool> {
          // Between the two locks the medium may have been released or changed. So `on_medium`
          // looks it up again and the span is judged again before any byte is read.
          KV_CHECK(check_raw_read(m.medium, offset, length));
          KV_CHECK(medium_read_at(m.medium, offset, out));
          return true;
        });
      });
    }
    // For the smaller path, checking, allocating and reading all happen under a single lock.
    auto bytes = on_medium<std::vector<std::uint8_t>>(self, [&](PooledMedium& m) -> Result<std::vector<std::uint8_t>> {
      // The span is judged before any memory is taken for it.
      KV_CHECK(check_raw_read(m.medium, offset, length));
      std::vector<std::uint8_t> buffer(static_cast<std::size_t>(length));
      KV_CHECK(medium_read_at(m.medium, offset, buffer));
      return buffer;
    });
    if (!bytes) return raise_core(bytes.error());
    // `bytes_of` builds the Python bytes object after the lock is released.
    return bytes_of(*bytes);
  });
}

// These are the recording's own coordinates. Per the `read_sector` docstring, sectors number from
// one, and the values are passed on unchanged.
struct Coordinates {
  std::uint32_t cylinder, head, sector;
};

// `values` must hold cylinder, head and sector in that order. Conversion stops at the first value
// `arg_u32` rejects, and the remaining values are not converted.
std::optional<Coordinates> coordinates(PyObject* const* values) {
  const auto c = arg_u32(values[0], "cylinder");
  if (!c) return std::nullopt;
  const auto h = arg_u32(values[1], "head");
  if (!h) return std::nullopt;
  const auto s = arg_u32(values[2], "sector");
  if (!s) return std::nullopt;
  return Coordinates{*c, *h, *s};
}

// Arguments are bound by name or position in the order of `params`. The sector size comes from
// `sector_buffer_bytes` for this medium, so the returned bytes are one whole sector.
PyObject* read_sector(PyObject* self, PyObject* args, PyObject* kwargs) {
  return with_access<Access::Shared>(self, [&]() -> PyObject* {
    static const Param params[] = {{"cylinder"}, {"head"}, {"sector"}};
    PyObject* values[3];
    if (!extract_args("read_sector", params, args, kwargs, values)) return nullptr;
    const auto at = coordinates(values);
    if (!at) return nullptr;
    auto bytes = on_medium<std::vector<std::uint8_t>>(self, [&](PooledMedium& m) -> Result<std::vector<std::uint8_t>> {
      // The sector's address is checked before a buffer of its size is taken.
      KV_CHECK(sector_offset(m, "read_sector", at->cylinder, at->head, at->sector, sector_buffer_bytes(m)));
      std::vector<std::uint8_t> buffer(static_cast<std::size_t>(sector_buffer_bytes(m)));
      KV_CHECK(medium_read_sector(m, at->cylinder, at->head, at->sector, buffer));
      return buffer;
    });
    if (!bytes) return raise_core(bytes.error());
    return bytes_of(*bytes);
  });
}

// Nothing is written through here until commit: the docstring says writes are buffered until
// `commit`. The data's length and the address are judged by `medium_write_sector` under the lock.
PyObject* write_sector(PyObject* self, PyObject* args, PyObject* kwargs) {
  return with_access<Access::Shared>(self, [&]() -> PyObject* {
    static const Param params[] = {{"cylinder"}, {"head"}, {"sector"}, {"data"}};
    PyObject* values[4];
    if (!extract_args("write_sector", params, args, kwargs, values)) return nullptr;
    const auto at = coordinates(values);
    if (!at) return nullptr;
    const auto data = arg_bytes(values[3], "data");
    if (!data) return nullptr;
    // The bytes are copied out before the lock: nothing of Python is touched under it.
    const std::vector<std::uint8_t> copy(data->begin(), data->end());
    // The lambda captures the copied vector, not the Python buffer, so only C++ memory is read
    // while the lock is held.
    Result<bool> done = on_medium<bool>(self, [&](PooledMedium& m) -> Result<bool> {
      KV_CHECK(medium_write_sector(m, at->cylinder, at->head, at->sector, copy));
      return true;
    });
    if (!done) return raise_core(done.error());
    // Success returns None; any failure from the write has already been raised above.
    return none();
  });
}

// `no_args` refuses any positional or keyword argument. The computed report is moved into the
// Python record.
PyObject* describe_raw(PyObject* self, PyObject* args, PyObject* kwargs) {
  return with_access<Access::Shared>(self, [&]() -> PyObject* {
    if (!no_args("describe_raw", args, kwargs)) return nullptr;
    Result<RawReport> report = on_medium<RawReport>(self, [](PooledMedium& m) { return medium_describe_raw(m); });
    if (!report) return raise_core(report.error());
    return make_raw_report(std::move(*report));
  });
}

// The file at `path` is written by `medium_write_raw` while the session lock is held. Other calls
// on the same session wait for it to finish.
PyObject* write_raw(PyObject* self, PyObject* args, PyObject* kwargs) {
  return with_access<Access::Shared>(self, [&]() -> PyObject* {
    static const Param params[] = {{"path"}};
    PyObject* values[1];
    if (!extract_args("write_raw", params, args, kwargs, values)) return nullptr;
    const auto path = arg_path(values[0], "path");
    if (!path) return nullptr;
    Result<RawReport> report =
        on_medium<RawReport>(self, [&](PooledMedium& m) { return medium_write_raw(m, *path); });
    if (!report) return raise_core(report.error());
    return make_raw_report(std::move(*report));
  });
}

// The commit runs under the session lock, so no other call on this session touches the medium
// while buffered writes reach the image.
PyObject* commit(PyObject* self, PyObject* args, PyObject* kwargs) {
  return with_access<Access::Shared>(self, [&]() -> PyObject* {
    if (!no_args("commit", args, kwargs)) return nullptr;
    Result<bool> done = on_medium<bool>(self, [](PooledMedium& m) -> Result<bool> {
      KV_CHECK(medium_commit(m.medium));
      return true;
    });
    if (!done) return raise_core(done.error());
    return none();
  });
}

// Same shape as `commit`: only the verb called under the lock differs.
PyObject* rollback(PyObject* self, PyObject* args, PyObject* kwargs) {
  return with_access<Access::Shared>(self, [&]() -> PyObject* {
    if (!no_args("rollback", args, kwargs)) return nullptr;
    Result<bool> done = on_medium<bool>(self, [](PooledMedium& m) -> Result<bool> {
      KV_CHECK(medium_rollback(m.medium));
      return true;
    });
    if (!done) return raise_core(done.error());
    return none();
  });
}

// The partition vector is copied under the lock. Each Python partition object is built after the
// lock is released and gets the session and media id, so it refers back to this medium by id.
PyObject* partitions(PyObject* self, PyObject* args, PyObject* kwargs) {
  return with_access<Access::Shared>(self, [&]() -> PyObject* {
    if (!no_args("partitions", args, kwargs)) return nullptr;
    auto records = on_medium<std::vector<Partition>>(
        self, [](PooledMedium& m) -> Result<std::vector<Partition>> { return m.partitions.partitions; });
    if (!records) return raise_core(records.error());
    const MediumHandle& h = handle_value<MediumHandle>(self);
    return list_of(*records, [&](const Partition& p) { return make_partition(p, h.session, h.id); });
  });
}

// A linear scan returns the first partition with a matching ordinal. A missing ordinal is not an
// error: it yields None.
PyObject* partition(PyObject* self, PyObject* args, PyObject* kwargs) {
  return with_access<Access::Shared>(self, [&]() -> PyObject* {
    static const Param params[] = {{"ordinal"}};
    PyObject* values[1];
    if (!extract_args("partition", params, args, kwargs, values)) return nullptr;
    const auto ordinal = arg_u32(values[0], "ordinal");
    if (!ordinal) return nullptr;
    auto record = on_medium<std::optional<Partition>>(self, [&](PooledMedium& m) -> Result<std::optional<Partition>> {
      for (const Partition& p : m.partitions.partitions)
        if (p.ordinal == *ordinal) return p;
      return std::optional<Partition>{};
    });
    if (!record) return raise_core(record.error());
    // The outer `Result` succeeded but the optional is empty, meaning no partition has that
    // ordinal.
    if (!*record) return none();
    const MediumHandle& h = handle_value<MediumHandle>(self);
    return make_partition(**record, h.session, h.id);
  });
}

// The `DiskReport` is moved into `make_disk_report`, which builds the report object outside the
// lock.
PyObject* inspect(PyObject* self, PyObject* args, PyObject* kwargs) {
  return with_access<Access::Shared>(self, [&]() -> PyObject* {
    if (!no_args("inspect", args, kwargs)) return nullptr;
    Result<DiskReport> report = on_medium<DiskReport>(self, [](PooledMedium& m) { return medium_inspect(m); });
    if (!report) return raise_core(report.error());
    return make_disk_report(std::move(*report));
  });
}

// `make_identification` takes the result by reference after the lock is released.
PyObject* identify(PyObject* self, PyObject* args, PyObject* kwargs) {
  return with_access<Access::Shared>(self, [&]() -> PyObject* {
    if (!no_args("identify", args, kwargs)) return nullptr;
    Result<Identification> found =
        on_medium<Identification>(self, [](PooledMedium& m) -> Result<Identification> { return medium_identify(m); });
    if (!found) return raise_core(found.error());
    return make_identification(*found);
  });
}

// The medium's kept layer, found (and on first demand materialized) under the lock; its handle
// and report snapshot are made after the lock is released.
template <class Layer, Result<std::shared_ptr<const Layer>> (*Rung)(PooledMedium&), class Make>
PyObject* ladder_rung(PyObject* self, PyObject* args, PyObject* kwargs, const char* name, Make make) {
  // `Rung` is a template function pointer rather than a runtime argument, so the lambda passed to
  // `on_medium` needs no capture. The `shared_ptr` keeps the layer alive after the lock is
  // dropped, while `make` builds its handle.
  return with_access<Access::Shared>(self, [&]() -> PyObject* {
    if (!no_args(name, args, kwargs)) return nullptr;
    // The lambda just forwards to `Rung`, which finds or first builds the layer on the pooled
    // medium.
    auto layer = on_medium<std::shared_ptr<const Layer>>(self, [](PooledMedium& m) { return Rung(m); });
    if (!layer) return raise_core(layer.error());
    const MediumHandle& h = handle_value<MediumHandle>(self);
    // The first `*` unwraps the `Result` and the second the `shared_ptr`. The `SessionLayer` pairs
    // the session with the media id so the new handle can find the medium again later.
    return make(**layer, SessionLayer{h.session, h.id});
  });
}

// This instantiates `ladder_rung` with `medium_bitstream` as the rung and `make_bitstream` as the
// builder.
PyObject* bitstream(PyObject* self, PyObject* args, PyObject* kwargs) {
  return ladder_rung<Bitstream, &medium_bitstream>(self, args, kwargs, "bitstream",
                                                   [](const Bitstream& b, SessionLayer at) { return make_bitstream(b, at); });
}

// Same as `bitstream`, with `medium_bytestream` and `make_bytestream`.
PyObject* bytestream(PyObject* self, PyObject* args, PyObject* kwargs) {
  return ladder_rung<Bytestream, &medium_bytestream>(
      self, args, kwargs, "bytestream", [](const Bytestream& b, SessionLayer at) { return make_bytestream(b, at); });
}

// Every method takes `(self, args, kwargs)`, hence `METH_VARARGS | METH_KEYWORDS`. The cast goes
// through `void (*)()` to reach `PyCFunction`, which CPython calls with the keyword dictionary
// because of that flag.
#define KV_METHOD(NAME, FN, DOC) \
  { NAME, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&FN)), METH_VARARGS | METH_KEYWORDS, DOC }

// Each docstring opens with a `name($self, ...)\n--\n\n` line, the form CPython reads as the
// method's text signature. The all-null entry terminates the table.
PyMethodDef g_methods[] = {
    KV_METHOD("read_at", read_at,
              "read_at($self, offset, length)\n--\n\n"
              "Reads the resolved image: the raw plane, the image file's own bytes for a disk image.\n"
              "It is the bounded access form: the image streams from its backing and is never resident whole."),
    KV_METHOD("read_sector", read_sector,
              "read_sector($self, cylinder, head, sector)\n--\n\n"
              "Reads one whole sector at the recording's own coordinates: cylinders and heads number from\n"
              "zero and **sectors from one**."),
    KV_METHOD("write_sector", write_sector,
              "write_sector($self, cylinder, head, sector, data)\n--\n\n"
              "Writes one whole sector at the recording's own coordinates; **buffered until `commit`** like\n"
              "every other write."),
    KV_METHOD("describe_raw", describe_raw,
              "describe_raw($self)\n--\n\n"
              "Computes the raw image the medium renders to, **writing nothing**: every sector its coordinates\n"
              "address, cylinder-major, head-minor, sectors from one, and what a raw artifact cannot carry (P7)."),
    KV_METHOD("write_raw", write_raw,
              "write_raw($self, path)\n--\n\n"
              "Writes the raw image of the medium's committed state into a new file at `path`, moved into place\n"
              "whole; an existing file there raises and is never overwritten. Uncommitted writes are not in it,\n"
              "and the report counts the extents left behind."),
    KV_METHOD("commit", commit,
              "commit($self)\n--\n\n"
              "Everything buffered reaches the image, flushed. For a disk image the commit is durable: a private\n"
              "recovery journal beside the artifact is armed before the first byte of the file changes, so an\n"
              "interruption at any point leaves a state the next open reconciles to wholly the old image or\n"
              "wholly the new one."),
    KV_METHOD("rollback", rollback,
              "rollback($self)\n--\n\nDiscards everything buffered; the image is untouched."),
    KV_METHOD("partitions", partitions,
              "partitions($self)\n--\n\nEvery partition in the pool, in the scheme's own order."),
    KV_METHOD("partition", partition,
              "partition($self, ordinal)\n--\n\n"
              "The partition the scheme's own ordinal names (the direct partition is 0), or None."),
    KV_METHOD("inspect", inspect,
              "inspect($self)\n--\n\n"
              "The layered inspection of the disk: the block-active device, what its leading structure turned\n"
              "out to be, any recognized partition schema, every declared region, every volume actually\n"
              "composed, and every filesystem recognition attempted on one."),
    KV_METHOD("identify", identify,
              "identify($self)\n--\n\nIdentifies the artifact's nesting layers and probable filesystem."),
    KV_METHOD("bitstream", bitstream,
              "bitstream($self)\n--\n\n"
              "The flux recording's hardware bitstream, clocked once through the device type's read channel and\n"
              "kept: the type carries the rules."),
    KV_METHOD("bytestream", bytestream,
              "bytestream($self)\n--\n\n"
              "The flux recording's encoded bytestream, framed once through the device type's codec from its\n"
              "bitstream and kept."),
    {nullptr, nullptr, 0, nullptr},
};

#undef KV_METHOD

}  // namespace

// This fetches the class registered under `classes::Medium` from the module. The result is checked
// for null in `make_medium` before use.
PyTypeObject* medium_type() { return module_class(classes::Medium); }

// The handle type is built from the method and attribute tables above. Its docstring states the
// rule the whole file keeps: look up by id on every call.
PyTypeObject* create_medium_type(PyObject* module) {
  return create_handle_type(module, HandleSpec{
        "kolvatine.Medium",
        "One loaded medium: the content handle, pool-owned and holdable.\n\n"
        "It names its medium by the media id in its session's pool and looks it up again on every\n"
        "call, so a released medium is refused by name.",
        g_methods, g_getset, nullptr, nullptr});
}

// Returns nullptr when the Medium type is unavailable. Otherwise the session reference is moved
// into a fresh `MediumHandle` with the given media id.
PyObject* make_medium(SessionRef session, std::uint64_t media_id) {
  PyTypeObject* type = medium_type();
  if (!type) return nullptr;
  return make_handle(type, MediumHandle{std::move(session), media_id});
}

}  // namespace kolvatine::py
