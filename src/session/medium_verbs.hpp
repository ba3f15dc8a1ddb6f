// Every verb a caller addresses to a medium: the kind is looked at once, then the kind's own
// verb serves it or its refusal quotes the verb by its Python name.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "session/medium.hpp"

namespace kolvatine {

// The flux gate: the flux medium for the verbs that read a recording's presentation, or the
// refusal naming the verb and what the medium holds instead.
Result<FluxMediumRecord*> require_flux_medium(Medium& medium, std::string_view verb);
// The flux medium's kept bitstream and bytestream ("bitstream()" and "bytestream()"), climbed
// on first demand; every other kind is refused by the flux gate.
Result<std::shared_ptr<const Bitstream>> medium_bitstream(PooledMedium& pooled);
Result<std::shared_ptr<const Bytestream>> medium_bytestream(PooledMedium& pooled);
// The refusal of a verb that reads or writes content, by kind; none for a disk image and an
// authored medium with content.
std::optional<Error> content_kind_refusal(const Medium& medium, std::string_view verb);

std::optional<std::string> medium_path(const Medium& medium);
std::optional<std::string> medium_image_path(const Medium& medium);
std::uint64_t medium_image_size_bytes(const Medium& medium);
Result<std::uint64_t> content_size(const Medium& medium, std::string_view verb);
bool medium_is_modified(const Medium& medium);
Result<ContainerVersion> medium_format(const Medium& medium);

// The raw plane: the artifact's own bytes, through the read-ahead source. The span is checked
// before anything is read, so a caller may size its buffer only once this answers.
Status check_raw_read(Medium& medium, std::uint64_t offset, std::uint64_t length);
Status medium_read_at(Medium& medium, std::uint64_t offset, std::span<std::uint8_t> buffer);

// Changes whenever the content may have changed (a write by any vantage, a rollback, a
// commit); what is derived from the content may be kept while it stays the same.
std::uint64_t content_generation(const Medium& medium);

Status content_read_at(Medium& medium, std::uint64_t offset, std::span<std::uint8_t> buffer);
Status content_write_at(Medium& medium, std::uint64_t offset, std::span<const std::uint8_t> data);

// Runs a write verb whole or not at all: when it is refused partway, every byte, cache extent
// and dirty mark it changed is put back as it was before it started.
Status write_undoably(Medium& medium, const std::function<Status()>& verb);

// The byte offset of a sector in the content, after the five address rules.
Result<std::uint64_t> sector_offset(PooledMedium& pooled, std::string_view verb, std::uint32_t cylinder,
                                    std::uint32_t head, std::uint32_t sector, std::uint64_t offered);
// The sector size a read_sector buffer takes: the geometry's when determined, else 0.
std::uint64_t sector_buffer_bytes(const PooledMedium& pooled);
Status medium_read_sector(PooledMedium& pooled, std::uint32_t cylinder, std::uint32_t head, std::uint32_t sector,
                          std::span<std::uint8_t> buffer);
Status medium_write_sector(PooledMedium& pooled, std::uint32_t cylinder, std::uint32_t head, std::uint32_t sector,
                           std::span<const std::uint8_t> data);

// The durable commit of a disk image (disk_commit.hpp); an authored medium's cache written
// into its session storage.
Status medium_commit(Medium& medium);
Status medium_rollback(Medium& medium);

// identify(): a disk image's report over its raw plane (modified while its cache holds
// uncommitted writes), an archive's layer, an authored medium's own record, a flux medium's
// identity. Never refused.
Identification medium_identify(PooledMedium& pooled);

}  // namespace kolvatine
