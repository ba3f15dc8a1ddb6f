/*
 * Defines three Python record classes: a source's geometry reading, a medium's settled or
 * unsettled geometry, and what an open established about its evidence. Each field is a getter that
 * converts one member of the C++ struct into a new Python object, and each class also has a text
 * repr. Geometry embeds a list of GeometryReading records, so the reading class is declared first.
 * Public functions return or register each record type and wrap a C++ value as a Python record.
 */
#include "python/classes/geometry_records.hpp"

#include "common/format_text.hpp"
#include "common/quote.hpp"
#include "python/frame/convert.hpp"
#include "python/frame/record.hpp"
#include "python/classes/class_slots.hpp"

namespace kolvatine::py {

namespace {

// The output is "[" followed by each quote_text result, separated by ", ", followed by "]". For
// example, two names a and b give [quote_text(a), quote_text(b)], and an empty vector gives "[]".
std::string quoted_list(const std::vector<std::string_view>& texts) {
  std::string out = "[";
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i) out += ", ";
    out += quote_text(texts[i]);
  }
  return out + "]";
}

template <class T>
PyObject* when_determined(const Geometry& g, T value) {
  return g.determined ? to_py_u64(value) : none();
}

RecordClass<GeometryReading> g_geometry_reading{
    classes::GeometryReading, "kolvatine.GeometryReading",
    "One source's own statement about a recording's coordinates.\n\n"
    "A reading states the parts its source actually carries and leaves the rest None: a boot\n"
    "record records heads and sectors per track and says nothing about how many cylinders the\n"
    "drive had. Nothing is filled in from a neighbour.",
    {
        {"source", "What kind of source stated it, by stable spelling (see geometry_sources()).",
         [](const GeometryReading& r) { return to_py(geometry_source_spelling(r.source)); }},
        {"at", "Where in the artifact the reading was taken, in words fit to show a user.",
         [](const GeometryReading& r) { return to_py(r.at); }},
        {"cylinders", "The cylinder count as the source states it, or None.",
         [](const GeometryReading& r) { return to_py_optional_u64(r.cylinders); }},
        {"heads", "The head count as the source states it, or None.",
         [](const GeometryReading& r) { return to_py_optional_u64(r.heads); }},
        {"sectors_per_track", "The sectors per track as the source states it, or None.",
         [](const GeometryReading& r) { return to_py_optional_u64(r.sectors_per_track); }},
        {"sector_bytes", "The sector size in bytes as the source states it, or None.",
         [](const GeometryReading& r) { return to_py_optional_u64(r.sector_bytes); }},
        {"detail", "What the source states, in its own terms.", [](const GeometryReading& r) { return to_py(r.detail); }},
    },
    [](const GeometryReading& r) {
      // Both the source spelling and `at` are quoted, so free text in `at` stays distinct inside
      // the repr.
      return format_text("GeometryReading(source={}, at={})", quote_text(geometry_source_spelling(r.source)),
                         quote_text(r.at));
    },
};

// One GeometryReading record per reading, in the stored order. Geometry's `readings` field uses
// this.
PyObject* reading_list(const std::vector<GeometryReading>& readings) {
  return make_record_list<GeometryReading, &g_geometry_reading>(readings);
}

RecordClass<Geometry> g_geometry{
    classes::Geometry, "kolvatine.Geometry",
    "A medium's geometry as the evidence left it: what was settled, what the sources contradict\n"
    "each other about, and every reading taken.\n\n"
    "\"undetermined\" means two sources state different values and neither settles it;\n"
    "\"unstated\" means nothing states one at all. The coordinates answer only when determined.",
    {
        {"state", "\"determined\", \"undetermined\" or \"unstated\".",
         [](const Geometry& g) { return to_py(geometry_state(g)); }},
        {"cylinders", "The number of cylinders (addressed from 0), or None unless determined.",
         [](const Geometry& g) { return when_determined(g, g.cylinders); }},
        {"heads", "The number of heads (addressed from 0), or None unless determined.",
         [](const Geometry& g) { return when_determined(g, g.heads); }},
        {"sectors_per_track", "The number of sectors per track (addressed from 1), or None unless determined.",
         [](const Geometry& g) { return when_determined(g, g.sectors_per_track); }},
        {"sector_bytes", "Bytes per sector, or None unless determined.",
         [](const Geometry& g) { return when_determined(g, g.sector_bytes); }},
        {"conflicts", "One sentence per part the sources contradict each other about.",
         [](const Geometry& g) { return text_list(g.conflicts); }},
        {"unsettled", "The parts no source settled, named the way the refusals name them.",
         [](const Geometry& g) { return text_list(g.unsettled); }},
        {"readings", "Every reading taken, in the order the sources were read.",
         [](const Geometry& g) { return reading_list(g.readings); }},
    },
    [](const Geometry& g) {
      // A determined geometry prints all four coordinates. For example, 80 cylinders, 2 heads, 18
      // sectors per track and 512 bytes print those numbers after the quoted state.
      if (g.determined) {
        return format_text("Geometry(state={}, cylinders={}, heads={}, sectors_per_track={}, sector_bytes={})",
                           quote_text(geometry_state(g)), g.cylinders, g.heads, g.sectors_per_track, g.sector_bytes);
      }
      // Otherwise the repr names the parts no source settled, quoted as a list, in place of
      // coordinates that would read as None.
      return format_text("Geometry(state={}, unsettled={})", quote_text(geometry_state(g)), quoted_list(g.unsettled));
    },
};

RecordClass<Assurance> g_assurance{
    classes::Assurance, "kolvatine.Assurance",
    "What one open established about the evidence beneath it (P28).\n\n"
    "A degraded medium is read-only for its whole life, states the shortfall in evidence, and\n"
    "answers only for the extents in readable: an operation needing what is missing is refused\n"
    "by name rather than clipped or zero-filled.",
    {
        {"outcome", "\"verified\" or \"degraded\"; a refused open arrives as the Error exception instead.",
         [](const Assurance& a) { return to_py(assurance_outcome_spelling(a.outcome)); }},
        {"condition", "\"source-truncated\" or \"evidence-conflict\", or None where nothing narrowed the session.",
         [](const Assurance& a) {
           // An absent condition becomes None. A present condition becomes its display spelling.
           return a.condition ? to_py(display_assurance_condition(*a.condition)) : none();
         }},
        {"evidence", "Why, in the order the observations were made.",
         [](const Assurance& a) { return text_list(a.evidence); }},
        {"readable", "The exact extents of the medium that read, as half-open (start, end) byte pairs.",
         [](const Assurance& a) {
           // Each extent becomes a (start, end) tuple of ints, with end excluded. For example,
           // bytes 0 through 511 read as (0, 512).
           return list_of(a.readable, [](const ReadableExtent& e) {
             return tuple_of({to_py_u64(e.start), to_py_u64(e.end)});
           });
         }},
        {"access", "The access the session actually has: \"read-write\" or \"read-only\".",
         [](const Assurance& a) { return to_py(assurance_access_spelling(a.access)); }},
        {"claim", "Whose open the claim is: \"library-opened\", \"caller-opened\" or \"authored\".",
         [](const Assurance& a) { return to_py(claim_kind_spelling(a.claim)); }},
        {"declared_bytes", "The size the interpretation declares, where one declares a size.",
         [](const Assurance& a) { return to_py_optional_u64(a.declared_bytes); }},
        {"observed_bytes", "The size the source actually holds.",
         [](const Assurance& a) { return to_py_optional_u64(a.observed_bytes); }},
        {"first_unavailable_byte", "The first byte the source does not hold, where the session is bounded short.",
         [](const Assurance& a) { return to_py_optional_u64(a.first_unavailable_byte); }},
    },
    [](const Assurance& a) {
      // The display text is copied into an owned std::string, so quote_optional receives an
      // optional<string> and can handle the absent case itself.
      const std::optional<std::string> condition =
          a.condition ? std::optional<std::string>(std::string(display_assurance_condition(*a.condition)))
                      : std::nullopt;
      return format_text("Assurance(outcome={}, condition={})", quote_text(assurance_outcome_spelling(a.outcome)),
                         quote_optional(condition));
    },
};

}  // namespace

// Each accessor and create_ function names the same RecordClass global as the matching make_
// function. This keeps the record objects and the registered Python type paired.
PyTypeObject* assurance_type() { return record_type<Assurance, &g_assurance>(); }
PyTypeObject* create_assurance_type(PyObject* module) { return create_record_type<Assurance, &g_assurance>(module); }
PyTypeObject* geometry_type() { return record_type<Geometry, &g_geometry>(); }
PyTypeObject* create_geometry_type(PyObject* module) { return create_record_type<Geometry, &g_geometry>(module); }
PyTypeObject* geometry_reading_type() { return record_type<GeometryReading, &g_geometry_reading>(); }
PyTypeObject* create_geometry_reading_type(PyObject* module) { return create_record_type<GeometryReading, &g_geometry_reading>(module); }

// The record is built from the Assurance passed in. Its getters then convert the stored fields
// each time an attribute is read.
PyObject* make_assurance(const Assurance& assurance) { return make_record<Assurance, &g_assurance>(assurance); }
// Geometry records built here expose their readings through reading_list, so GeometryReading's
// type must exist as well.
PyObject* make_geometry(const Geometry& geometry) { return make_record<Geometry, &g_geometry>(geometry); }

}  // namespace kolvatine::py
