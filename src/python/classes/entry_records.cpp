/*
 * Defines four read-only Python records: Entry with its nested list of EntryFact, and VolumeLabel
 * with its nested list of LabelReading. A nested list is rebuilt each time its getter is read, by
 * calling make_record_list with the inner record's descriptor. That is why g_entry_fact and
 * g_label_reading are defined before the records that refer to them. The file exposes a type
 * accessor and creator for each record, plus builders for one Entry, a list of entries and one
 * VolumeLabel.
 */
#include "python/classes/entry_records.hpp"

#include "common/format_text.hpp"
#include "common/quote.hpp"
#include "python/frame/convert.hpp"
#include "python/frame/record.hpp"
#include "python/classes/class_slots.hpp"

namespace kolvatine::py {

namespace {

// Both fields are handed to Python as stored, with no normalising, which is what the docstring
// promises.
RecordClass<EntryFact> g_entry_fact{
    classes::EntryFact, "kolvatine.EntryFact",
    "One fact a filesystem declares about an entry for which this vocabulary has no named field,\n"
    "in that filesystem's own words, nothing normalized.",
    {
        {"key", "The fact's name, in the filesystem's own words.", [](const EntryFact& f) { return to_py(f.key); }},
        {"value", "The fact's value, in the filesystem's own words.", [](const EntryFact& f) { return to_py(f.value); }},
    },
    [](const EntryFact& f) { return format_text("EntryFact(key={}, value={})", quote_text(f.key), quote_text(f.value)); },
};

// The kind field goes through entry_kind_spelling, so Python sees a spelling and not the enum
// value. The declared field yields a fresh list of EntryFact records each time it is read.
RecordClass<Entry> g_entry{
    classes::Entry, "kolvatine.Entry",
    "One entry of a namespace: its name, kind (\"file\" or \"directory\"), the size the namespace\n"
    "records, and what the recognizing filesystem declares beyond these fields.",
    {
        {"name", "The entry's name as the namespace stores it.", [](const Entry& e) { return to_py(e.name); }},
        {"kind", "\"file\" or \"directory\".", [](const Entry& e) { return to_py(entry_kind_spelling(e.kind)); }},
        {"size_bytes", "The size the namespace records.", [](const Entry& e) { return to_py_u64(e.size_bytes); }},
        {"declared", "What the filesystem states beyond these fields; empty for a FAT volume.",
         [](const Entry& e) { return make_record_list<EntryFact, &g_entry_fact>(e.declared); }},
    },
    [](const Entry& e) {
      // The repr leaves out the declared facts and shows only name, kind and size.
      return format_text("Entry(name={}, kind={}, size_bytes={})", quote_text(e.name),
                         quote_text(entry_kind_spelling(e.kind)), e.size_bytes);
    },
};

// to_py_optional keeps a missing field (None) apart from an empty string (""), the distinction the
// docstring draws. No repr lambda is given here, unlike Entry and EntryFact.
RecordClass<LabelReading> g_label_reading{
    classes::LabelReading, "kolvatine.LabelReading",
    "One source's own reading of a volume's label: None where the format gives this volume no such\n"
    "field at all, \"\" where the field is present and blank.",
    {
        {"source", "The source, in the recognizing filesystem's vocabulary.",
         [](const LabelReading& r) { return to_py(r.source); }},
        {"stored", "The text the source stores, or None where there is no such field.",
         [](const LabelReading& r) { return to_py_optional(r.stored); }},
    },
};

// The name and answered_by fields are each None independently. Readings keep the order in which
// the filesystem's policy consulted the sources.
RecordClass<VolumeLabel> g_volume_label{
    classes::VolumeLabel, "kolvatine.VolumeLabel",
    "A recognized volume's label answered whole: the name (None for a volume that has none), the\n"
    "source that decided, and every source read in the order the filesystem's policy consults them.",
    {
        {"name", "The label, or None for an unlabeled volume.", [](const VolumeLabel& l) { return to_py_optional(l.name); }},
        {"answered_by", "The source that decided, or None where the volume carries no such source at all.",
         [](const VolumeLabel& l) { return to_py_optional(l.answered_by); }},
        {"readings", "Every source read, in the order consulted.",
         [](const VolumeLabel& l) { return make_record_list<LabelReading, &g_label_reading>(l.readings); }},
    },
};

}  // namespace

// Each pair shares one descriptor between the type lookup and its creation, so both always
// describe the same record.
PyTypeObject* entry_type() { return record_type<Entry, &g_entry>(); }
PyTypeObject* create_entry_type(PyObject* module) { return create_record_type<Entry, &g_entry>(module); }
PyTypeObject* entry_fact_type() { return record_type<EntryFact, &g_entry_fact>(); }
PyTypeObject* create_entry_fact_type(PyObject* module) { return create_record_type<EntryFact, &g_entry_fact>(module); }
PyTypeObject* volume_label_type() { return record_type<VolumeLabel, &g_volume_label>(); }
PyTypeObject* create_volume_label_type(PyObject* module) { return create_record_type<VolumeLabel, &g_volume_label>(module); }
PyTypeObject* label_reading_type() { return record_type<LabelReading, &g_label_reading>(); }
PyTypeObject* create_label_reading_type(PyObject* module) { return create_record_type<LabelReading, &g_label_reading>(module); }

// Each builder uses the same descriptors as the types above, so every object it returns is an
// instance of the registered class.
PyObject* make_entry(const Entry& entry) { return make_record<Entry, &g_entry>(entry); }
PyObject* make_entry_list(const std::vector<Entry>& entries) { return make_record_list<Entry, &g_entry>(entries); }
PyObject* make_volume_label(const VolumeLabel& label) { return make_record<VolumeLabel, &g_volume_label>(label); }

}  // namespace kolvatine::py
