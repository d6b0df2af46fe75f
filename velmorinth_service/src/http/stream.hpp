// The source of a streamed reply body (server-sent events), implementable
// without the network library.
//
// The server pulls: it calls `poll` for the next chunk. When none is ready the
// source keeps the waker it was given and returns Pending; it calls the waker
// once (from any thread, at any later time) when a chunk may be ready, and the
// server polls again. The server never blocks a thread while it waits.
//
// The server calls `poll` from one task at a time, never concurrently. It
// calls `closed` exactly once when the stream stops for any reason other than
// the source's own end: the client went away (noticed at once, not at the next
// write), a write failed, or the service is stopping. After `closed` the
// source drops its waker and frees what it holds (a hub subscription); a
// waker called after that is harmless.
#pragma once

#include <functional>
#include <string>

namespace velmorinth_service::http {

// Safe to call from any thread, any number of times; only the first call
// after a Pending matters.
using StreamWaker = std::function<void()>;

struct StreamPoll {
  // Abort: the body cannot be finished; the connection is closed without the
  // closing chunk, so the client sees an incomplete body, never a short one
  // that looks whole.
  enum class Kind { Chunk, Pending, End, Abort };
  Kind kind = Kind::Pending;
  std::string chunk;  // the bytes to send, for Kind::Chunk

  static StreamPoll data(std::string bytes) { return StreamPoll{Kind::Chunk, std::move(bytes)}; }
  static StreamPoll pending() { return StreamPoll{Kind::Pending, {}}; }
  static StreamPoll end() { return StreamPoll{Kind::End, {}}; }
  static StreamPoll abort() { return StreamPoll{Kind::Abort, {}}; }
};

class StreamSource {
 public:
  virtual ~StreamSource() = default;
  // The next chunk, the end, or Pending after keeping `wake` for one call.
  virtual StreamPoll poll(const StreamWaker& wake) = 0;
  // The server will not poll again.
  virtual void closed() = 0;
};

}  // namespace velmorinth_service::http
