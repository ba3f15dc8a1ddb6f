// What an image keeps in memory about its container's metadata (qcow2's L1 table, say), as a
// commit takes it before writing through the image and puts it back when the commit is undone.
// The snapshot is opaque to everything but the image that took it.
#pragma once

#include <memory>

namespace kolvatine {

class MetadataSnapshot {
 public:
  virtual ~MetadataSnapshot() = default;
};

class ImageMetadata {
 public:
  // None for an image whose writes change no metadata it holds in memory.
  virtual std::unique_ptr<MetadataSnapshot> metadata_snapshot() const { return nullptr; }
  // Takes back a snapshot this image answered; the default drops whatever it is given.
  virtual void restore_metadata(std::unique_ptr<MetadataSnapshot> snapshot) { (void)snapshot; }

 protected:
  ~ImageMetadata() = default;
};

}  // namespace kolvatine
