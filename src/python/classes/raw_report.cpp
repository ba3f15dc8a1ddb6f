/*
 * Defines the Python RawReport record type. A static RecordClass table pairs each attribute name
 * and docstring with a converter from the C++ RawReport. The three exported functions look up the
 * type, create it in the module, and wrap a report by moving it into a new record. Every attribute
 * reads the stored report: geometry answers a four-tuple and declared_loss a list of three-tuples.
 */
#include "python/classes/raw_report.hpp"

#include "python/frame/convert.hpp"
#include "python/frame/record.hpp"
#include "python/classes/class_slots.hpp"

namespace kolvatine::py {

namespace {

RecordClass<RawReport> g_raw_report{
    classes::RawReport, "kolvatine.RawReport",
    "What a raw rendition carried, or will carry, of one medium.\n\n"
    "The artifact holds every sector the coordinates address, in the recording's own order, and\n"
    "nothing else; what a raw artifact cannot carry is declared in declared_loss rather than\n"
    "dropped in silence (P7).",
    {
        {"path", "Where the artifact was written, or None for a rendition computed and not written.",
         [](const RawReport& r) { return to_py_optional(r.path); }},
        {"artifact_bytes", "What the artifact occupies: every sector the coordinates address.",
         [](const RawReport& r) { return to_py_u64(r.artifact_bytes); }},
        {"sectors_written", "Cylinders x heads x sectors per track.",
         [](const RawReport& r) { return to_py_u64(r.sectors_written); }},
        {"geometry", "The coordinates the sectors were written in: (cylinders, heads, sectors per track, sector bytes).",
         [](const RawReport& r) {
           // The tuple follows the docstring's order. For example, 80 cylinders, 2 heads, 18
           // sectors per track and 512-byte sectors answer (80, 2, 18, 512).
           return tuple_of({to_py_u64(r.geometry.cylinders), to_py_u64(r.geometry.heads),
                            to_py_u64(r.geometry.sectors_per_track), to_py_u64(r.geometry.sector_bytes)});
         }},
        {"uncommitted_extents", "How many cached extents hold writes the medium has not committed; they are not in it.",
         [](const RawReport& r) { return to_py_u64(r.uncommitted_extents); }},
        {"declared_loss", "What a raw artifact cannot carry, as (code, detail, count), sorted by code.",
         [](const RawReport& r) {
           // Each DeclaredLoss becomes a (code, detail, count) tuple, in the order the report
           // stores them.
           return list_of(r.declared_loss, [](const DeclaredLoss& l) {
             return tuple_of({to_py(l.code), to_py(l.detail), to_py_u64(l.count)});
           });
         }},
    },
};

}  // namespace

PyTypeObject* raw_report_type() { return record_type<RawReport, &g_raw_report>(); }
PyTypeObject* create_raw_report_type(PyObject* module) { return create_record_type<RawReport, &g_raw_report>(module); }

// The report is moved into the new record, so the record owns its own report.
PyObject* make_raw_report(RawReport report) { return make_record<RawReport, &g_raw_report>(std::move(report)); }

}  // namespace kolvatine::py
