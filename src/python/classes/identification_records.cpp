// Records of identify(): frozen copies of the core answer. A layer's layout object is made once,
// with the Identification, so every Layer built from it on any access refers to that one object.
#include "python/classes/identification_records.hpp"

#include "python/frame/convert.hpp"
#include "python/frame/record.hpp"
#include "python/classes/class_slots.hpp"

namespace kolvatine::py {

namespace {

// A strong reference that copies by taking another reference; copied and dropped only with the
// interpreter lock held, as every record value is.
class SharedRef {
 public:
  // A default-constructed ref holds null, which the copy, the assignment and the destructor all
  // tolerate through the X variants.
  SharedRef() = default;
  // This adopts a reference the caller already owns. It does not increment, so the caller must not
  // release that reference afterwards.
  explicit SharedRef(PyObject* owned) : p_(owned) {}
  // Copying takes a new reference, so every copy of a record value keeps the object alive on its
  // own.
  SharedRef(const SharedRef& other) : p_(other.p_) { Py_XINCREF(p_); }
  // The incoming object is incremented before the current one is released. Assigning between two
  // refs to the same object therefore never drops its count to zero in between.
  SharedRef& operator=(const SharedRef& other) {
    if (this != &other) {
      Py_XINCREF(other.p_);
      Py_XDECREF(p_);
      p_ = other.p_;
    }
    return *this;
  }
  // This releases the holder's own reference; null is allowed.
  ~SharedRef() { Py_XDECREF(p_); }
  // A new reference for the caller.
  PyObject* get_new() const {
    // The count is incremented before returning so the caller owns what it gets, and a getter can
    // hand the result straight to Python.
    Py_XINCREF(p_);
    return p_;
  }

 private:
  PyObject* p_ = nullptr;
};

// This pairs a core layer with its layout object, which is made once when the Identification is
// built.
struct LayerValue {
  Layer layer;
  SharedRef layout;  // None, or one of the layout records
};

// This is a copy of the core Identification whose layers carry their prebuilt layout objects; the
// record holds this rather than the core type.
struct IdentificationValue {
  std::vector<LayerValue> layers;
  std::vector<std::string> evidence;
  bool modified = false;
};

// Each unset optional size becomes None.
RecordClass<SizeInformation> g_size_information{
    classes::SizeInformation, "kolvatine.SizeInformation",
    "Current and expected byte sizes, when known.",
    {
        {"current_bytes", "The size the artifact or region has, or None.",
         [](const SizeInformation& s) { return to_py_optional_u64(s.current_bytes); }},
        {"expected_bytes", "The size the format's fixed geometry implies, or None.",
         [](const SizeInformation& s) { return to_py_optional_u64(s.expected_bytes); }},
    },
};

// Optional fields become None, while entry_name is always present.
RecordClass<ArchiveLayout> g_archive_layout{
    classes::ArchiveLayout, "kolvatine.ArchiveLayout",
    "Where the image bytes came from inside an archive.",
    {
        {"path", "Where the archive sits, where its own handle could be named.",
         [](const ArchiveLayout& a) { return to_py_optional(a.path); }},
        {"entry_name", "The archive entry the image bytes came from.",
         [](const ArchiveLayout& a) { return to_py(a.entry_name); }},
        {"compressed_size", "The entry's compressed size, where the index states one.",
         [](const ArchiveLayout& a) { return to_py_optional_u64(a.compressed_size); }},
        {"uncompressed_size", "The entry's size.",
         [](const ArchiveLayout& a) { return to_py_optional_u64(a.uncompressed_size); }},
    },
};

RecordClass<ImageLayout> g_image_layout{
    classes::ImageLayout, "kolvatine.ImageLayout",
    "Where the payload sits inside a raw image layer.",
    {
        {"payload_offset_bytes", "Where the payload begins, or None.",
         [](const ImageLayout& l) { return to_py_optional_u64(l.payload_offset_bytes); }},
        {"payload_length_bytes", "How long the payload is, or None.",
         [](const ImageLayout& l) { return to_py_optional_u64(l.payload_length_bytes); }},
    },
};

RecordClass<FilesystemLayout> g_filesystem_layout{
    classes::FilesystemLayout, "kolvatine.FilesystemLayout",
    "Where a filesystem sits inside the image.",
    {
        {"offset_bytes", "Where the filesystem begins in the image's content, or None.",
         [](const FilesystemLayout& l) { return to_py_optional_u64(l.offset_bytes); }},
        {"length_bytes", "How long the filesystem is, or None.",
         [](const FilesystemLayout& l) { return to_py_optional_u64(l.length_bytes); }},
    },
};

// Records of this kind appear inside a DiskLayout's tracks list, and only for a variable layout.
RecordClass<TrackSectorLayout> g_track_sector_layout{
    classes::TrackSectorLayout, "kolvatine.TrackSectorLayout",
    "Per-track sector geometry for variable layouts.",
    {
        {"cylinder", "The track's cylinder.", [](const TrackSectorLayout& t) { return to_py_u64(t.cylinder); }},
        {"side", "The track's side.", [](const TrackSectorLayout& t) { return to_py_u64(t.side); }},
        {"sectors", "How many sectors the track holds.", [](const TrackSectorLayout& t) { return to_py_u64(t.sectors); }},
        {"sector_size", "Bytes per sector on this track, where uniform.",
         [](const TrackSectorLayout& t) { return to_py_optional_u64(t.sector_size); }},
    },
};

// The sector_layout variant drives three getters: its spelling, sectors_per_track for a fixed
// layout, and tracks for a variable one.
RecordClass<DiskLayout> g_disk_layout{
    classes::DiskLayout, "kolvatine.DiskLayout",
    "Physical disk geometry derived from an image format.",
    {
        {"article", "The article the image format names for the medium it holds state for (P14).",
         [](const DiskLayout& d) { return to_py(d.article); }},
        {"sector_size", "Bytes per sector, where uniform.",
         [](const DiskLayout& d) { return to_py_optional_u64(d.sector_size); }},
        {"cylinders", "The number of cylinders, or None.",
         [](const DiskLayout& d) { return to_py_optional_u64(d.cylinders); }},
        {"sides", "The number of sides, or None.", [](const DiskLayout& d) { return to_py_optional_u64(d.sides); }},
        {"sector_layout", "\"unknown\", \"fixed\" or \"variable\".",
         [](const DiskLayout& d) { return to_py(sector_layout_spelling(d.sector_layout)); }},
        {"sectors_per_track", "Set for a \"fixed\" layout only.",
         [](const DiskLayout& d) -> PyObject* {
           // Any alternative other than FixedSectorLayout gives None here.
           if (const auto* f = std::get_if<FixedSectorLayout>(&d.sector_layout)) return to_py_u64(f->sectors_per_track);
           return none();
         }},
        {"tracks", "Every track of a \"variable\" layout; empty otherwise.",
         [](const DiskLayout& d) -> PyObject* {
           if (const auto* v = std::get_if<VariableSectorLayout>(&d.sector_layout))
             return make_record_list<TrackSectorLayout, &g_track_sector_layout>(v->tracks);
           // A non-variable layout gives a new empty list rather than None, so callers can always
           // iterate.
           return PyList_New(0);
         }},
        {"total_sectors", "The number of sectors the image holds, or None.",
         [](const DiskLayout& d) { return to_py_optional_u64(d.total_sectors); }},
    },
};

// Every getter except layout builds a new object per access. layout returns the one stored object
// with a fresh reference.
RecordClass<LayerValue> g_layer{
    classes::Layer, "kolvatine.Layer",
    "One recognized layer of an artifact's nesting.",
    {
        {"kind", "\"archive\", \"image\", \"physical-media\", \"filesystem\" or \"unknown\".",
         [](const LayerValue& l) { return to_py(layer_kind_spelling(l.layer.kind)); }},
        {"id", "The layer's identity, a stable spelling.", [](const LayerValue& l) { return to_py(l.layer.id); }},
        {"name", "The layer's name, fit to show a user.", [](const LayerValue& l) { return to_py(l.layer.name); }},
        {"confidence", "The recognition's confidence.", [](const LayerValue& l) { return to_py_u64(l.layer.confidence); }},
        {"known", "Whether the layer is one the system knows.", [](const LayerValue& l) { return to_py_bool(l.layer.known); }},
        {"size", "The layer's current and expected sizes.",
         [](const LayerValue& l) { return make_record<SizeInformation, &g_size_information>(l.layer.size); }},
        {"layout_kind", "\"archive\", \"image\", \"physical-media\", \"filesystem\" or \"unknown\": which layout the "
                        "layer carries.",
         [](const LayerValue& l) { return to_py(layer_layout_kind_spelling(l.layer.layout)); }},
        {"layout", "The matching layout object, or None when no layout details are known.",
         [](const LayerValue& l) { return l.layout.get_new(); }},
    },
};

// The layers getter builds a new list of Layer records on each access. Each record copies its
// LayerValue and so shares the same layout object.
RecordClass<IdentificationValue> g_identification{
    classes::Identification, "kolvatine.Identification",
    "The result of identifying a session's image.",
    {
        {"layers", "The artifact's nesting layers, in the order the core states them.",
         [](const IdentificationValue& i) { return make_record_list<LayerValue, &g_layer>(i.layers); }},
        {"modified", "For a disk image, whether the medium held uncommitted writes when it was identified.",
         [](const IdentificationValue& i) { return to_py_bool(i.modified); }},
        {"evidence", "The identification's evidence lines.",
         [](const IdentificationValue& i) { return text_list(i.evidence); }},
    },
};

// The layout object of one core layer: None, or a new record.
PyObject* make_layout(const LayerLayout& layout) {
  // Both the empty variant and a physical-media layout without a disk give None. layout_kind is
  // what tells those two cases apart.
  struct Make {
    PyObject* operator()(std::monostate) const { return none(); }
    PyObject* operator()(const ArchiveLayout& a) const { return make_record<ArchiveLayout, &g_archive_layout>(a); }
    PyObject* operator()(const ImageLayout& l) const { return make_record<ImageLayout, &g_image_layout>(l); }
    PyObject* operator()(const PhysicalMediaLayout& p) const {
      if (!p.disk) return none();
      return make_record<DiskLayout, &g_disk_layout>(*p.disk);
    }
    PyObject* operator()(const FilesystemLayout& l) const {
      return make_record<FilesystemLayout, &g_filesystem_layout>(l);
    }
  };
  // std::visit needs an overload for every alternative of LayerLayout, so a new alternative fails
  // to compile until Make handles it.
  return std::visit(Make{}, layout);
}

}  // namespace

// Each record has a getter for its type and a creator that builds the type on the module.
PyTypeObject* identification_type() { return record_type<IdentificationValue, &g_identification>(); }
PyTypeObject* create_identification_type(PyObject* module) { return create_record_type<IdentificationValue, &g_identification>(module); }
PyTypeObject* layer_type() { return record_type<LayerValue, &g_layer>(); }
PyTypeObject* create_layer_type(PyObject* module) { return create_record_type<LayerValue, &g_layer>(module); }
PyTypeObject* size_information_type() { return record_type<SizeInformation, &g_size_information>(); }
PyTypeObject* create_size_information_type(PyObject* module) { return create_record_type<SizeInformation, &g_size_information>(module); }
PyTypeObject* archive_layout_type() { return record_type<ArchiveLayout, &g_archive_layout>(); }
PyTypeObject* create_archive_layout_type(PyObject* module) { return create_record_type<ArchiveLayout, &g_archive_layout>(module); }
PyTypeObject* image_layout_type() { return record_type<ImageLayout, &g_image_layout>(); }
PyTypeObject* create_image_layout_type(PyObject* module) { return create_record_type<ImageLayout, &g_image_layout>(module); }
PyTypeObject* disk_layout_type() { return record_type<DiskLayout, &g_disk_layout>(); }
PyTypeObject* create_disk_layout_type(PyObject* module) { return create_record_type<DiskLayout, &g_disk_layout>(module); }
PyTypeObject* track_sector_layout_type() { return record_type<TrackSectorLayout, &g_track_sector_layout>(); }
PyTypeObject* create_track_sector_layout_type(PyObject* module) { return create_record_type<TrackSectorLayout, &g_track_sector_layout>(module); }
PyTypeObject* filesystem_layout_type() { return record_type<FilesystemLayout, &g_filesystem_layout>(); }
PyTypeObject* create_filesystem_layout_type(PyObject* module) { return create_record_type<FilesystemLayout, &g_filesystem_layout>(module); }

// This copies the evidence and the modified flag, then builds each layer's layout object in the
// core's order.
PyObject* make_identification(const Identification& identification) {
  IdentificationValue value;
  value.evidence = identification.evidence;
  value.modified = identification.modified;
  // The capacity is reserved up front, so push_back does not reallocate while the layouts
  // accumulate.
  value.layers.reserve(identification.layers.size());
  for (const Layer& layer : identification.layers) {
    // This returns a new reference, or nullptr on failure.
    PyObject* layout = make_layout(layer.layout);
    // The layers built so far go with `value` when it is dropped here.
    if (!layout) return nullptr;
    // SharedRef adopts the new reference, so from here the vector owns it.
    value.layers.push_back(LayerValue{layer, SharedRef(layout)});
  }
  return make_record<IdentificationValue, &g_identification>(std::move(value));
}

}  // namespace kolvatine::py
