/*
 * Turns a path, a handed-over handle or an archive member into an opened artifact, then into a
 * recognised disk image with its open-time assurance. discover_media sends archive-named paths to
 * the archive opener. For other paths it opens under a claim, reconciles any recovery journal
 * beside the resolved file, refuses the flux family, and calls identify_and_open, as
 * open_handed_over and discover_archive_entry also do. Reconciliation has to precede
 * identification because it can change the file's size. The discovery_* accessors answer either
 * alternative of the Discovery variant from what the open already recorded.
 */
#include "open/discovery.hpp"

#include <array>
#include <cstring>

#include "common/format_text.hpp"
#include "filesystem/fat.hpp"
#include "image/recognition.hpp"
#include "io/claim.hpp"
#include "io/handle_name.hpp"
#include "durability/journal.hpp"
#include "durability/medium_device.hpp"
#include "os/files.hpp"

namespace kolvatine {

namespace {

// The signature compared with an artifact's first 8 bytes; only its 8 characters are compared, not
// the terminating null.
constexpr char kFluxFamilyMagic[] = "P64-1541";

// `what` is a message prefix; the stat error's own text is appended straight after it.
Result<std::uint64_t> measure(const SharedFile& file, std::string_view what) {
  auto size = file->size();
  if (!size) return fail_io(ErrorCategory::Io, format_text("{}{}", what, size.error().text()));
  return *size;
}

// Both names start as the path given, and access mirrors the claim requested.
Result<OpenedArtifact> open_path(const std::string& path, bool writable) {
  OpenedArtifact artifact;
  artifact.file = KV_TRY(open_claimed(path, writable));
  artifact.size = KV_TRY(measure(artifact.file, format_text("failed to stat '{}': ", path)));
  artifact.access = writable ? AccessMode::ReadWrite : AccessMode::ReadOnly;
  artifact.artifact_path = path;
  artifact.image_path = path;
  return artifact;
}

}  // namespace

Result<OpenedArtifact> handle_size(SharedFile handle) {
  // A handle onto a FIFO, a socket or a device node would stall or mislead every read.
  if (const char* reached = os::non_medium_kind(handle->fd()))
    return fail_io(ErrorCategory::Io, format_text("the handed-over source is a {}, and a medium is held only by a "
                                                  "regular file or a block device",
                                                  reached));
  OpenedArtifact artifact;
  // Access comes from probing the handle itself, so a handle that cannot write yields a read-only
  // artifact.
  artifact.access = handle->probe_write() ? AccessMode::ReadWrite : AccessMode::ReadOnly;
  // When no name is recovered, open_handed_over looks for no journal.
  artifact.artifact_path = recover_handle_name(*handle);
  artifact.image_path = artifact.artifact_path;
  artifact.size = KV_TRY(measure(handle, "cannot read the size of the handed-over source: "));
  artifact.file = std::move(handle);
  // This flag later makes identify_and_open record a caller-opened claim.
  artifact.caller_handed = true;
  return artifact;
}

namespace {

Result<bool> journal_exists(const std::string& journal_path) {
  // A failed existence check is an error in its own right, distinct from a journal that is absent.
  auto exists = os::path_exists(journal_path);
  if (!exists)
    return fail_io(ErrorCategory::Io,
                   format_text("cannot look for the recovery journal '{}': {}", journal_path, exists.error().text()));
  return *exists;
}

// Reconciles an interrupted commit's journal through the writable claim just taken; the file
// may come out shorter, so the artifact is measured again.
Status reconcile_through_claim(OpenedArtifact& artifact, const std::string& journal_path, const std::string& name) {
  // The device is read-write whatever artifact.access says; both callers reach this only with a
  // writable claim, discover_media under `writable` and open_handed_over after refusing a
  // read-only handle.
  MediumDevice device(artifact.file, artifact.base, artifact.size, AccessMode::ReadWrite, name);
  KV_CHECK(reconcile_recovery_journal(journal_path, device, name));
  artifact.size = device.file_len();
  return {};
}

// Reads up to 8 bytes at the artifact's start; a short or failed read is no flux family.
bool artifact_is_flux_family(const OpenedArtifact& artifact) {
  if (artifact.size < 8) return false;
  std::array<std::uint8_t, 8> head{};
  // A decoded archive member's bytes lie in its spool, starting at base.
  const SharedFile& from = artifact.spool ? artifact.spool : artifact.file;
  if (!read_exact_at(*from, artifact.base, head)) return false;
  return std::memcmp(head.data(), kFluxFamilyMagic, 8) == 0;
}

}  // namespace

std::string journal_path_for(const std::string& artifact_path) { return recovery_journal_path(artifact_path); }

// A settled device type's record supplies the article first; otherwise the format's article, and
// kArticleLogicalBlock512 when that name finds nothing.
const Article& discovery_article(const DiskDiscovery& discovery) {
  if (discovery.device_type) {
    if (const DeviceTypeRecord* row = find_device_type_record(*discovery.device_type)) return *row->article;
  }
  const Article* article = find_article(discovery.format->article);
  return article ? *article : kArticleLogicalBlock512;
}

namespace {

const OpenedArchive* archive_of(const Discovery& discovery) { return std::get_if<OpenedArchive>(&discovery); }
// std::get throws for an archive, so disk_of is used only after archive_of returned null.
const DiskDiscovery& disk_of(const Discovery& discovery) { return std::get<DiskDiscovery>(discovery); }

}  // namespace

const Article& discovery_article(const Discovery& discovery) {
  if (archive_of(discovery)) return kArticleVirtual;
  return discovery_article(disk_of(discovery));
}

const Assurance& discovery_assurance(const Discovery& discovery) {
  if (const auto* archive = archive_of(discovery)) return archive->assurance;
  return disk_of(discovery).assurance;
}

std::optional<std::string> discovery_path(const Discovery& discovery) {
  if (const auto* archive = archive_of(discovery)) return archive->archive.name;
  return disk_of(discovery).path_text;
}

std::optional<std::string> discovery_image_path(const Discovery& discovery) {
  if (const auto* archive = archive_of(discovery)) return archive->archive.name;
  return disk_of(discovery).artifact.image_path;
}

Result<std::uint64_t> discovery_size(const Discovery& discovery) {
  if (const auto* archive = archive_of(discovery)) return fail(archive_refusal("size", quoted_name(archive->archive.name)));
  return disk_of(discovery).image->size();
}

Result<ContainerVersion> discovery_format(const Discovery& discovery) {
  if (const auto* archive = archive_of(discovery))
    return fail(archive_refusal("format", quoted_name(archive->archive.name)));
  return disk_of(discovery).container_version;
}

std::optional<DeviceType> discovery_device_type(const Discovery& discovery) {
  if (archive_of(discovery)) return std::nullopt;
  return disk_of(discovery).device_type;
}

std::vector<DeviceType> discovery_device_types(const Discovery& discovery) {
  if (archive_of(discovery)) return {};
  // A format may record several device types and all are returned here, while
  // discovery_device_type is set only when there is exactly one.
  return format_device_types(*disk_of(discovery).format);
}

std::vector<DeviceType> discovery_accepting_devices(const Discovery& discovery) {
  if (archive_of(discovery)) return {};
  const Article* article = find_article(disk_of(discovery).format->article);
  // An article name the catalog cannot find yields no accepting devices rather than an error.
  return article ? accepting_devices(*article) : std::vector<DeviceType>{};
}

std::string discovery_image_format(const Discovery& discovery) {
  if (const auto* archive = archive_of(discovery)) return std::string(archive->archive.reader->info().name);
  return std::string(disk_of(discovery).format->id);
}

std::string discovery_image_format_name(const Discovery& discovery) {
  if (const auto* archive = archive_of(discovery)) return std::string(archive->archive.reader->info().title);
  return std::string(disk_of(discovery).format->name);
}

std::uint64_t discovery_image_size_bytes(const Discovery& discovery) {
  if (const auto* archive = archive_of(discovery)) return archive->archive.reader->size();
  // This is the artifact's byte count, a member's span size for an archive entry, not the size the
  // image presents.
  return disk_of(discovery).artifact.size;
}

Result<DiskDiscovery> identify_and_open(OpenedArtifact artifact, std::optional<std::string> journal_path,
                                        const FormatDeclaration* declaration) {
  const std::string name = quoted_name(artifact.artifact_path);
  // A decoded archive member is read from its spool, where its span lies.
  auto host = std::make_unique<MediumDevice>(artifact.spool ? artifact.spool : artifact.file, artifact.base,
                                             artifact.size, artifact.access, artifact.artifact_path.value_or(""));
  OpenedImage opened;
  std::optional<DeviceType> device_type;
  if (!declaration) {
    // Content probing picks the format; a device type is settled only when the format records
    // exactly one, so a format shared by two devices leaves it unset.
    opened = KV_TRY(discover_and_open_image(content_probed_adapters(), std::move(host), artifact.artifact_path));
    const std::vector<DeviceType> recorded = format_device_types(*opened.format);
    if (recorded.size() == 1) device_type = recorded.front();
  } else {
    const ImageAdapter* adapter = format_image_adapter(declaration->format);
    // A declared format without an image adapter is refused as unsupported rather than probed.
    if (!adapter)
      return fail_io(ErrorCategory::Unsupported,
                     format_text("'{}' is no disk-image format", format_spelling(declaration->format)));
    opened = KV_TRY(open_image_with(*adapter, std::move(host), artifact.artifact_path, name));
    device_type = format_recorded_device(declaration->format);
  }

  DiskDiscovery d;
  d.container_version = opened.image->container_version();
  const std::string_view id = opened.format->id;
  OpenEvidence evidence;
  evidence.presented_size = opened.image->size();
  // Only the raw and h8d formats are weighed against their boot record.
  evidence.raw_like = id == "raw" || id == "h8d";
  DiskImage& image = *opened.image;
  // The lambda holds a reference to the image, valid only because assure_open runs before
  // opened.image is moved into d below; moving it first would leave the reference dangling.
  evidence.read_sector_zero = [&image](std::span<std::uint8_t, 512> sector) { return image.read_at(0, sector); };
  evidence.check_boot_record = [](std::span<const std::uint8_t, 512> sector) {
    return check_fat_total_sectors(sector);
  };
  evidence.adapter_evidence = image.evidence();
  evidence.access = artifact.access;
  // An archive member reached through a handed-over archive also counts as caller-opened here.
  evidence.claim = artifact.caller_handed ? ClaimKind::CallerOpened : ClaimKind::LibraryOpened;
  // A refused assurance fails the whole open, and no discovery is returned.
  d.assurance = KV_TRY(assure_open(std::move(evidence)));

  if (declaration) d.declared_block_size = declaration->block_bytes();
  d.path_text = artifact.artifact_path;
  d.journal_path = std::move(journal_path);
  // The narrowing is derived once here, so reads consult it without the full assurance.
  d.narrowing = readable_narrowing(d.assurance);
  d.image = std::move(opened.image);
  d.format = opened.format;
  d.device_type = device_type;
  // read_only follows the assurance, not the artifact: a truncated source is read-only even under
  // a write claim.
  d.read_only = d.assurance.access == AccessMode::ReadOnly;
  d.artifact = std::move(artifact);
  return d;
}

Result<Discovery> discover_media(const std::string& path, bool writable) {
  // An archive-named path goes to the archive opener alone; no journal or content check applies.
  if (archive_format_for_name(path))
    return Result<Discovery>(std::in_place, std::in_place_type<OpenedArchive>,
                             KV_TRY(discover_archive_at_path(path, writable)));
  OpenedArtifact artifact = KV_TRY(open_path(path, writable));
  // The journal belongs to the file opened, not to the name it was reached by: a symlink to an
  // image finds the same journal as the image's own name, and no journal beside the link.
  const std::string resolved = recover_handle_name(*artifact.file).value_or(path);
  const std::string journal = journal_path_for(resolved);
  if (KV_TRY(journal_exists(journal))) {
    if (writable) {
      // The writable claim already held reconciles the journal, so no second open is needed.
      KV_CHECK(reconcile_through_claim(artifact, journal, path));
    } else {
      // Reconciling is a write: the read claim is let go, the journal reconciled by the file's
      // own name under a write claim of its own, and that file opened for reading again.
      artifact = OpenedArtifact{};
      KV_CHECK(reconcile_before_open(resolved));
      artifact = KV_TRY(open_path(resolved, false));
      // The reopened artifact takes back the path the caller gave, so reports name it rather than
      // the resolved file.
      artifact.artifact_path = path;
      artifact.image_path = path;
    }
  }

  // The flux check runs after reconciliation, so it reads the reconciled bytes.
  if (artifact_is_flux_family(artifact)) {
    return fail_io(ErrorCategory::Unsupported,
                   format_text("'{}' is a {}-family artifact, and this release discovers no {} medium; a {} artifact "
                               "is loaded by its own declaration at `load_media`",
                               path, "flux", "flux", "flux"));
  }
  return Result<Discovery>(std::in_place, std::in_place_type<DiskDiscovery>,
                           KV_TRY(identify_and_open(std::move(artifact), journal, nullptr)));
}

Result<DiskDiscovery> open_handed_over(SharedFile handle, const FormatDeclaration& declaration) {
  OpenedArtifact artifact = KV_TRY(handle_size(std::move(handle)));
  std::optional<std::string> journal;
  // Without a recovered name no journal can be located, so none is looked for.
  if (artifact.artifact_path) {
    journal = journal_path_for(*artifact.artifact_path);
    if (KV_TRY(journal_exists(*journal))) {
      // A journal beside a read-only handle is refused, rather than opening the image in its
      // unreconciled state.
      if (artifact.access == AccessMode::ReadOnly)
        return fail_io(ErrorCategory::ReadOnly,
                       format_text("'{}' carries an interrupted commit's recovery journal '{}', and reconciling it "
                                   "is a write: hand over a handle opened for writing so the image can be put back "
                                   "to wholly the old state or wholly the committed new one",
                                   *artifact.artifact_path, *journal));
      KV_CHECK(reconcile_through_claim(artifact, *journal, *artifact.artifact_path));
    }
  }
  // The caller's declaration picks the adapter; content is not probed.
  return identify_and_open(std::move(artifact), std::move(journal), &declaration);
}

std::string discovery_name(const Discovery& discovery) {
  if (const auto* archive = std::get_if<OpenedArchive>(&discovery)) return quoted_name(archive->archive.name);
  return quoted_name(std::get<DiskDiscovery>(discovery).path_text);
}

OpenedArtifact archive_member_source(FileSource source) {
  OpenedArtifact artifact;
  // file keeps the archive's claim; spool, when set, holds the decoded member, and base and size
  // locate its span there.
  artifact.file = std::move(source.file);
  artifact.spool = std::move(source.span.spool);
  artifact.base = source.span.offset;
  artifact.size = source.span.size;
  // An image read out of an archive member is read-only, whatever the archive's handle affords:
  // a write would have to be encoded back into the archive.
  artifact.access = AccessMode::ReadOnly;
  artifact.caller_handed = source.caller_handed;
  // Reports name the archive as the artifact and the entry as the image.
  artifact.artifact_path = source.origin.archive_name;
  artifact.image_path = source.origin.entry_name;
  artifact.origins.push_back(std::move(source.origin));
  return artifact;
}

Result<DiskDiscovery> discover_archive_entry(const ArchiveClaim& archive, std::string_view name) {
  FileSource source = KV_TRY(entry_file_source(archive, name));
  // The member is recognised by content, with no declaration.
  return identify_and_open(archive_member_source(std::move(source)), std::nullopt, nullptr);
}

}  // namespace kolvatine
