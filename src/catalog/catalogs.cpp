/*
 * Turns each catalog table into plain rows, one per entry in that table's own order, with no
 * filtering. Each function walks a single source: the format registry, the recording layouts, the
 * device slots, the authored kinds, the partition type readings or schemes, the geometry sources,
 * or the assurance conditions. Rows carry only static texts and small numbers.
 */
#include "catalog/catalogs.hpp"

#include "catalog/assurance_condition.hpp"
#include "catalog/authored_kinds.hpp"
#include "catalog/device_types.hpp"
#include "catalog/format_registry.hpp"
#include "catalog/geometry_source.hpp"
#include "catalog/layouts.hpp"
#include "partition/partition_types.hpp"

namespace kolvatine {

std::vector<FormatRow> catalog_formats() {
  std::vector<FormatRow> rows;
  for (const FormatRegistryRow& entry : format_registry()) {
    // A format's device types become their spellings, in the order the registry lists them.
    rows.push_back({entry.spelling, entry.name, device_type_spellings(entry.devices), entry.declares_block_size,
                    entry.takes_collection});
  }
  return rows;
}

std::vector<RecordingRow> catalog_recordings() {
  std::vector<RecordingRow> rows;
  for (const RecordingLayoutRecord& layout : recording_layouts()) {
    const AuthoredCoordinates& c = layout.parameters.coordinates;
    // Flattens the layout's coordinates into four numbers and names its article by id.
    rows.push_back({layout.spelling, layout.name, layout.article->id, c.cylinders, c.heads, c.sectors_per_track,
                    c.sector_bytes});
  }
  return rows;
}

std::vector<DeviceSlot> catalog_device_slots() {
  std::vector<DeviceSlot> slots;
  for (const AttachableDevice& device : device_slot_rows()) {
    // Only id, name and slot prefix are always set. For the receiver, whose device is empty, every
    // optional field stays unset.
    DeviceSlot slot;
    slot.id = device_type_spelling(device);
    slot.name = device_type_name(device);
    slot.slot_prefix = device_bay_prefix(device);
    if (device) {
      const DeviceTypeRecord* row = find_device_type_record(*device);
      // device_type repeats the id for every real device, and that field is what tells a device
      // row from the receiver row.
      slot.device_type = slot.id;
      slot.device_class = device_class_spelling(device->klass());
      slot.article = device_article(*device);
      slot.addressing = device_addressing(*device);
      // Without a record, provenance, flux path and scheme stay unset. Flux path is copied only
      // for floppies, and scheme only for hard drives whose record has one.
      if (row) {
        slot.provenance = row->provenance;
        if (device->klass() == DeviceClass::Floppy) slot.flux_path = row->flux_path;
        if (device->klass() == DeviceClass::HardDrive && row->scheme) {
          slot.scheme = device_scheme_spelling(*row->scheme);
        }
      }
    }
    slots.push_back(slot);
  }
  return slots;
}

std::vector<NewMediaKindRow> catalog_new_media_kinds() {
  std::vector<NewMediaKindRow> rows;
  for (const AuthoredKind& kind : authored_kinds()) {
    // Each kind is reported with the id of the article it records onto.
    rows.push_back({kind.spelling, kind.name, kind.article->id, kind.takes_coordinates});
  }
  return rows;
}

std::vector<NamedSpelling> catalog_partition_types() {
  std::vector<NamedSpelling> rows;
  for (PartitionTypeReading reading : kPartitionTypeReadings) {
    rows.push_back({type_reading_text(reading), type_reading_name(reading)});
  }
  return rows;
}

std::vector<NamedSpelling> catalog_partition_schemes() {
  std::vector<NamedSpelling> rows;
  for (const PartitionSchemeRecord& scheme : partition_schemes()) rows.push_back({scheme.spelling, scheme.name});
  return rows;
}

std::vector<std::string_view> catalog_geometry_sources() {
  std::vector<std::string_view> rows;
  for (GeometrySource source : kGeometrySources) rows.push_back(geometry_source_spelling(source));
  return rows;
}

std::vector<std::string_view> catalog_assurance_conditions() {
  std::vector<std::string_view> rows;
  // The display spelling equals the rule spelling, so each row is the same static text a refusal
  // uses.
  for (AssuranceCondition condition : kAssuranceConditions) rows.push_back(display_assurance_condition(condition));
  return rows;
}

}  // namespace kolvatine
