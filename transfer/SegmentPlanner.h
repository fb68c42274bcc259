// Which segment of a stream each connection fetches next, and which fetched
// segments can be handed on (to the muxer) in order: the rules of a stream
// download apart from the transfers that carry them out. Pure: no libcurl,
// no clock, no files; one planner per track, used on its worker thread only.
//
// Calling sequence: construct with the track's segment count and the
// connections allowed; Skip() the segments an earlier run already handed on;
// then, as connections become idle, Next(); for each segment it gave, one of
// Fetched(), Retry() or Expired(); after each Fetched(), TakeReady() for the
// segments now due in order. Done() once every segment was handed on. Grow()
// when a live manifest's re-read lists more; Drop() a live segment that left
// the manifest before it could be fetched.
//
// The rules:
//   - Segments are handed on strictly in order; a connection takes the
//     lowest segment nobody holds, but never one more than `window` past the
//     next to hand on, so the fetched segments waiting for an earlier one
//     stay few (they are held in memory or in a small spill) whatever the
//     stream's length.
//   - A failed segment goes back first in line (its retry is the caller's
//     decision, see Retry.h).
//   - An answer that says the address expired (403, 410) asks for a re-read
//     of the manifest (signed addresses run out during a long stream); the
//     segment waits for it. Segments given out before that re-read, and
//     refused with the old address, are fetched again without another. A
//     segment that expires again after a re-read made for it, while no
//     segment at all was fetched since, has failed for good: the new
//     addresses are refused as well. (Addresses that work but run out fast
//     cost a re-read per expiry; each re-read is followed by a fetched
//     segment, so the re-reads stay fewer than the segments.)
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace transfer {

class SegmentPlanner {
 public:
  // count: segments in the track; connections: 1 or more; window: how many
  // segments may be fetched ahead of the next one to hand on (taken as at
  // least `connections`).
  SegmentPlanner(std::size_t count, std::uint32_t connections, std::size_t window);

  // The first `count` segments were handed on by an earlier run.
  void Skip(std::size_t count);
  // A live manifest lists `count` segments now (never fewer than before).
  void Grow(std::size_t count);

  // The segment an idle connection fetches, or none for now (all taken, or
  // the window is full, or all connections are busy).
  std::optional<std::size_t> Next();
  // The segment's bytes are whole (and decrypted).
  void Fetched(std::size_t segment);
  // The segment failed and is to be tried again.
  void Retry(std::size_t segment);
  // The segment can no longer be had (a live stream's, gone from its
  // manifest): it is passed over where it would be handed on. A segment
  // waiting or given out; what comes for it afterwards is ignored.
  void Drop(std::size_t segment);
  enum class ExpiryAnswer {
    Reread,   // re-read the manifest, then Reread()
    Renewed,  // a re-read since it was given out renewed its address already
    Failed,   // refused again after a re-read made for it, nothing fetched since
  };
  ExpiryAnswer Expired(std::size_t segment);
  // The manifest was re-read and the segments' addresses refreshed: the
  // segments that waited for it are fetched again.
  void Reread() {
    ++rereads_;
    fetchedSinceReread_ = 0;
  }

  // The fetched segments that are next in order, oldest first, passing over
  // dropped ones; they count as handed on from now.
  std::vector<std::size_t> TakeReady();
  // Every segment was handed on.
  bool Done() const { return next_ == states_.size(); }
  // Segments handed on so far (the resume point).
  std::size_t HandedOn() const { return next_; }
  std::size_t Busy() const { return busy_; }

 private:
  enum class State : std::uint8_t { Waiting, Taken, Fetched, Dropped, HandedOn };

  std::vector<State> states_;
  // Per segment: 0, or 1 + the re-reads done when it last expired.
  std::vector<std::uint32_t> expiredAt_;
  // Per segment: the re-reads done when it was last given out.
  std::vector<std::uint32_t> takenAt_;
  std::uint32_t connections_;
  std::size_t window_;
  std::size_t next_ = 0;   // the next segment to hand on
  std::size_t busy_ = 0;   // segments Taken
  std::uint32_t rereads_ = 0;
  std::size_t fetchedSinceReread_ = 0;
};

}  // namespace transfer
