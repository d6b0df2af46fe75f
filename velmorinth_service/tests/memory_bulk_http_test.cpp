// POST /memory/bulk's bounds over real HTTP against the running executable:
// at most 10,000 items, every item checked before any is stored, and the
// engine inputs built a chunk at a time.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "mas/engine.hpp"
#include "mas/lifecycle.hpp"
#include "process_status.hpp"
#include "store_service.hpp"

using velmorinth_service::testing::bearer;
using velmorinth_service::testing::Headers;
using velmorinth_service::testing::peak_resident_mib;
using velmorinth_service::testing::RawClient;
using velmorinth_service::testing::RawReply;
using velmorinth_service::testing::StoreService;

namespace {

// A body of `count` small items, the last with `last_modality`.
std::string bulk_body(size_t count, std::string_view last_modality = "text") {
  std::string body = R"({"memories":[)";
  for (size_t i = 0; i < count; ++i) {
    if (i > 0) body += ',';
    body += R"({"content":"bulk item )" + std::to_string(i) + R"(","modality":")" +
            std::string(i + 1 == count ? last_modality : "text") + R"(","embedding":[],"tags":[]})";
  }
  return body + "]}";
}

size_t stored_count(StoreService& service) {
  service.stop();
  auto engine = brain_core::mas_new(service.config());
  EXPECT_TRUE(engine.ok());
  return engine ? (*engine)->records.lock()->size() : 0;
}

TEST(MemoryBulkHttp, TenThousandItemsAreStoredInChunksAndOneMoreIsRefusedBeforeAnyIsStored) {
  StoreService service;
  ASSERT_TRUE(service.started());
  const std::string writer = service.token("", {"read", "write"});

  RawReply over = service.post("/v1/memory/bulk", bulk_body(10'001), bearer(writer));
  EXPECT_EQ(over.status, 422);
  const boost::json::object refusal = boost::json::parse(over.body).as_object();
  EXPECT_EQ(refusal.at("error_code").as_string(), "BAD_REQUEST");
  EXPECT_EQ(refusal.at("message").as_string(), "too many items (limit 10000)");

  RawReply full = service.post("/v1/memory/bulk", bulk_body(10'000), bearer(writer));
  ASSERT_EQ(full.status, 200) << full.body.substr(0, 200);
  const boost::json::object reply = boost::json::parse(full.body).as_object();
  EXPECT_EQ(reply.at("stored").as_int64(), 10'000);
  EXPECT_EQ(reply.at("unique_ids").as_int64(), 10'000);
  EXPECT_EQ(stored_count(service), 10'000u);
}

// Items are all checked before the first embedding is built: a bad item at
// the end of 10,000 costs the service little more than the decoded body (at
// 768 dimensions the embeddings alone would be 30 MB).
TEST(MemoryBulkHttp, ABadLastItemIsRefusedBeforeAnyEmbeddingIsBuilt) {
  StoreService service({"VELMORINTH_EMBEDDING_DIM=768"});
  ASSERT_TRUE(service.started());
  const std::string writer = service.token("", {"read", "write"});
  const std::string body = bulk_body(10'000, "Video");
  RawReply warm = service.post("/v1/memory/bulk", bulk_body(10, "Video"), bearer(writer));
  ASSERT_EQ(warm.status, 422);

  const uint64_t before = peak_resident_mib(service.pid());
  RawReply refused = service.post("/v1/memory/bulk", body, bearer(writer));
  const uint64_t grown = peak_resident_mib(service.pid()) - before;
  EXPECT_EQ(refused.status, 422) << refused.body;
  RecordProperty("peak_grown_mib", static_cast<int>(grown));
  std::printf("body %zu KiB, peak resident memory grew by %llu MiB\n", body.size() / 1024,
              static_cast<unsigned long long>(grown));
  EXPECT_LT(grown, 16u);
  EXPECT_EQ(stored_count(service), 0u);
}

// Two bulk requests of 10,000 items are being stored; a third of one item,
// sent after them, is stored beside or between their chunks instead of
// waiting for either to end.
TEST(MemoryBulkHttp, ConcurrentBulkRequestsTakeTheBulkPoolInTurnsByChunk) {
  StoreService service;
  ASSERT_TRUE(service.started());
  const std::string writer = service.token("", {"read", "write"});
  auto raw = [&](const std::string& body) {
    return "POST /v1/memory/bulk HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + writer +
           "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n\r\n" + body;
  };
  // The small request is sent once the large ones are being stored: their
  // records have begun to fill the log. Its connection is opened only then,
  // so it never waits idle for the head timeout however long that takes.
  std::vector<std::unique_ptr<RawClient>> connections;
  for (int c = 0; c < 2; ++c) connections.push_back(std::make_unique<RawClient>(service.port()));
  for (int b = 0; b < 2; ++b) ASSERT_TRUE(connections[b]->send(raw(bulk_body(10'000))));
  const std::filesystem::path log = service.config().wal_path;
  const auto deadline = std::chrono::steady_clock::now() + velmorinth_service::testing::kServiceWait;
  std::error_code ec;
  while (std::filesystem::file_size(log, ec) < 100'000 || ec) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the large requests never reached the log";
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  connections.push_back(std::make_unique<RawClient>(service.port()));
  ASSERT_TRUE(connections[2]->send(raw(bulk_body(1))));
  std::atomic<int> finished{0};
  int order[3] = {-1, -1, -1};
  RawReply replies[3];
  std::vector<std::thread> clients;
  for (int c = 0; c < 3; ++c) {
    clients.emplace_back([&, c] {
      replies[c] = connections[c]->read_reply().value_or(RawReply{});
      order[c] = finished++;
    });
  }
  for (auto& t : clients) t.join();
  const int small_order = order[2];
  for (const RawReply& r : replies) EXPECT_EQ(r.status, 200);
  EXPECT_EQ(small_order, 0) << "the one-item request waited for a whole bulk request";
  EXPECT_EQ(stored_count(service), 20'001u);
}

// Bulk requests sent at once are stored side by side, each still in its own
// order and whole: every reply lists its own items' ids in item order (two
// chunks each), and after a restart every id holds the text of its item.
TEST(MemoryBulkHttp, ConcurrentBulkRequestsEachKeepTheirItemsInOrder) {
  StoreService service;
  ASSERT_TRUE(service.started());
  const std::string writer = service.token("", {"read", "write"});
  constexpr size_t kRequests = 12;
  constexpr size_t kItems = 600;  // more than one chunk
  auto text = [](size_t r, size_t i) { return "request " + std::to_string(r) + " item " + std::to_string(i); };
  std::vector<RawReply> replies(kRequests);
  std::vector<std::thread> senders;
  for (size_t r = 0; r < kRequests; ++r) {
    senders.emplace_back([&, r] {
      std::string body = R"({"memories":[)";
      for (size_t i = 0; i < kItems; ++i) {
        if (i > 0) body += ',';
        body += R"({"content":")" + text(r, i) + R"(","modality":"text","embedding":[],"tags":[]})";
      }
      replies[r] = service.post("/v1/memory/bulk", body + "]}", bearer(writer));
    });
  }
  for (auto& t : senders) t.join();
  std::vector<std::vector<std::string>> ids(kRequests);
  for (size_t r = 0; r < kRequests; ++r) {
    ASSERT_EQ(replies[r].status, 200) << replies[r].body.substr(0, 200);
    const boost::json::object reply = boost::json::parse(replies[r].body).as_object();
    EXPECT_EQ(reply.at("stored").as_int64(), int64_t{kItems});
    EXPECT_EQ(reply.at("unique_ids").as_int64(), int64_t{kItems});
    for (const auto& id : reply.at("ids").as_array()) ids[r].emplace_back(id.as_string());
    ASSERT_EQ(ids[r].size(), kItems);
  }
  service.stop();
  auto engine = brain_core::mas_new(service.config());
  ASSERT_TRUE(engine.ok());
  auto contents = (*engine)->contents.lock();
  EXPECT_EQ(contents->size(), kRequests * kItems);
  for (size_t r = 0; r < kRequests; ++r) {
    for (size_t i = 0; i < kItems; ++i) {
      const auto id = brain_core::MemoryId::parse(ids[r][i]);
      ASSERT_TRUE(id.ok()) << ids[r][i];
      const auto it = contents->find(*id);
      ASSERT_NE(it, contents->end()) << r << " " << i;
      ASSERT_EQ(std::string(it->second.begin(), it->second.end()), text(r, i));
    }
  }
}

}  // namespace

// Items of one request see the earlier items of the same request, as
// sequential stores do: a near duplicate (with the check on) and a repeated
// idempotency key answer with the first item's id.
TEST(MemoryBulkHttp, ItemsSeeTheEarlierItemsOfTheirRequest) {
  struct Case {
    const char* name;
    std::string body;
    bool second_is_first;
  };
  const std::string text = "the quarterly report was sent to the whole team on friday";
  const std::string item = R"({"content":")" + text + R"(","modality":"text","embedding":[],"tags":[])";
  const std::vector<Case> cases = {
      {"a near duplicate with the check", R"({"allow_duplicates":false,"memories":[)" + item + "}," + item + "}]}", true},
      {"a near duplicate without the check", R"({"memories":[)" + item + "}," + item + "}]}", false},
      {"a repeated idempotency key",
       R"({"memories":[{"content":"first words","idempotency_key":"k1","modality":"text","embedding":[],"tags":[]},)"
       R"({"content":"other words","idempotency_key":"k1","modality":"text","embedding":[],"tags":[]}]})",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StoreService service;
    ASSERT_TRUE(service.started());
    const std::string writer = service.token("u", {"read", "write"});
    RawReply r = service.post("/v1/memory/bulk", c.body, bearer(writer));
    ASSERT_EQ(r.status, 200) << r.body;
    const boost::json::object reply = boost::json::parse(r.body).as_object();
    const boost::json::array& ids = reply.at("ids").as_array();
    ASSERT_EQ(ids.size(), 2u);
    EXPECT_EQ(ids[0] == ids[1], c.second_is_first) << r.body;
    EXPECT_EQ(reply.at("stored").as_int64(), 2);
    EXPECT_EQ(reply.at("unique_ids").as_int64(), c.second_is_first ? 1 : 2);
    EXPECT_EQ(stored_count(service), c.second_is_first ? 1u : 2u);
  }
}
