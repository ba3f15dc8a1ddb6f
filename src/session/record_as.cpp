/*
 * Lays a recording layout over an authored medium and refuses disk images, archives and flux
 * media, each with its own message. After the layout is recorded, the pooled entry's partition
 * pool and geometry are rebuilt from the new content, and its FAT memos are cleared.
 */
#include "session/record_as.hpp"

#include "authored/recording.hpp"
#include "common/format_text.hpp"
#include "session/medium_verbs.hpp"
#include "session/pools.hpp"

namespace kolvatine {

Status medium_record_as(PooledMedium& pooled, RecordingLayout code) {
  Medium& medium = pooled.medium;
  if (std::holds_alternative<DiskMedium>(medium))
    return fail(unsupported_error(format_text(
        "{} was loaded from an artifact and testifies for itself: recording a layout is what an author does to a "
        "blank they made, and this release does not lay one over a recording somebody else's disk already carries",
        medium_name(medium))));
  if (std::holds_alternative<ArchiveMedium>(medium)) return fail(archive_refusal("record_as", medium_name(medium)));
  if (const auto* flux = std::get_if<FluxMediumRecord>(&medium)) return fail(flux_byte_plane_refusal("record_as", *flux));
  AuthoredMedium& authored = std::get<AuthoredMedium>(medium);
  KV_CHECK(record_layout(authored, code));
  // The recorded medium always composes its pool: the floppy's direct partition over content
  // that the layout just gave it.
  PartitionPool pool = KV_TRY(build_partition_pool(medium));
  pooled.partitions = std::move(pool);
  pooled.geometry = authored.geometry;
  pooled.fat_memos.clear();
  return {};
}

}  // namespace kolvatine
