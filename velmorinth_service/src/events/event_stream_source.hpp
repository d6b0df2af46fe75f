// An event-hub subscription as a streamed reply body: each event the
// subscription lets through becomes one chunk, written by the endpoint's own
// formatter ("data: <json>\n\n" for the event stream). The server's wake-up
// goes straight to the hub, so a waiting stream holds no thread; when the
// client goes away the subscription leaves the hub at once.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "events/event_hub.hpp"
#include "http/stream.hpp"

namespace velmorinth_service {

using EventChunkFormatter = std::function<std::string(const PublishedEvent&)>;

std::shared_ptr<http::StreamSource> event_stream_source(std::unique_ptr<EventSubscription> subscription,
                                                        EventChunkFormatter format);

}  // namespace velmorinth_service
