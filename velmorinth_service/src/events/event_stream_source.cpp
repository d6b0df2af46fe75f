/*
 * Drives a hub subscription from the server's polls. Each poll loops over try_next and wait until
 * it has a formatted event, the end, or a waker registered with the hub, so pending is returned
 * only when a later wake-up is arranged.
 */
#include "events/event_stream_source.hpp"

namespace velmorinth_service {

namespace {

class EventStreamSource final : public http::StreamSource {
 public:
  EventStreamSource(std::unique_ptr<EventSubscription> sub, EventChunkFormatter format)
      : sub_(std::move(sub)), format_(std::move(format)) {}

  http::StreamPoll poll(const http::StreamWaker& wake) override {
    for (;;) {
      EventSubscription::Next next = sub_->try_next();
      switch (next.state) {
        case EventSubscription::Poll::kEvent:
          // The hub's lock is already released here, so formatting holds up no publisher.
          return http::StreamPoll::data(format_(*next.event));
        case EventSubscription::Poll::kEnded:
          return http::StreamPoll::end();
        case EventSubscription::Poll::kPending:
          // False: something arrived between the read and the wait; read again.
          if (sub_->wait(wake)) return http::StreamPoll::pending();
          // Leaves only the switch; the loop then reads the new event, or the end if the hub
          // closed.
          break;
      }
    }
  }

  void closed() override { sub_->close(); }

 private:
  std::unique_ptr<EventSubscription> sub_;
  EventChunkFormatter format_;
};

}  // namespace

std::shared_ptr<http::StreamSource> event_stream_source(std::unique_ptr<EventSubscription> subscription,
                                                        EventChunkFormatter format) {
  return std::make_shared<EventStreamSource>(std::move(subscription), std::move(format));
}

}  // namespace velmorinth_service
