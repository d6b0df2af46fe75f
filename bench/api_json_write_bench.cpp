// Writing a search reply of 10 hits with our reply writer, against Boost.JSON
// serialising the same value (built once, outside the timed loop) in the same
// run. Counters: ours_ns and boost_ns per reply (the best of alternating
// batches), boost_per_ours (above 1 means ours is faster); the value form is
// measured beside the direct form.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <boost/json.hpp>
#include <chrono>
#include <string>

#include "api/replies_memory.hpp"
#include "bench_support.hpp"

namespace {

using velmorinth_service::api::JsonForm;
using velmorinth_service::api::MemoryView;
using velmorinth_service::api::SearchResponse;

SearchResponse make_response() {
  SearchResponse r;
  for (int i = 0; i < 10; ++i) {
    MemoryView v;
    v.id = brain_core::MemoryId::random_v4();
    v.version = 1 + static_cast<uint32_t>(i % 3);
    if (i % 2 == 1) v.previous_version_id = brain_core::MemoryId::random_v4();
    v.content_text =
        "Met Ann at the harbour cafe on Tuesday; she recommended the \"slow\" route along the coast and said the "
        "ferry leaves at 7:40.\nRemember to bring the map and the blue notebook (page " +
        std::to_string(i) + ").";
    v.content = v.content_text;
    v.score = 0.9F - 0.07F * static_cast<float>(i);
    v.relevance_score = v.score;
    v.primary_emotion = "Joy";
    v.importance = 0.55F + 0.01F * static_cast<float>(i);
    v.salience = v.importance;
    v.valence = 0.3F;
    v.arousal = 0.7F;
    v.doubt_score = 0.12F * static_cast<float>(i % 4);
    v.low_confidence = false;
    if (i % 3 != 0) v.category = "travel";
    v.created_at = 1772352900123456 + i * 1000003;
    v.tags = {"person:ann", "category:travel", "harbour"};
    v.sources = {0, 1};
    r.results.push_back(std::move(v));
  }
  r.count = r.results.size();
  r.query_ms = 3;
  return r;
}

boost::json::value uuid_value(const brain_core::MemoryId& id) { return boost::json::string(id.to_string()); }

// The same reply as a Boost.JSON value, keys in the direct form's order.
boost::json::value to_boost(const SearchResponse& r) {
  boost::json::array results;
  for (const auto& v : r.results) {
    boost::json::object o;
    o["id"] = uuid_value(v.id);
    o["memory_id"] = uuid_value(v.id);
    o["version"] = v.version;
    o["previous_version_id"] = v.previous_version_id ? uuid_value(*v.previous_version_id) : boost::json::value();
    o["content_text"] = v.content_text;
    o["content"] = v.content;
    o["score"] = static_cast<double>(v.score);
    o["relevance_score"] = static_cast<double>(v.relevance_score);
    o["primary_emotion"] = v.primary_emotion;
    o["importance"] = static_cast<double>(v.importance);
    o["salience"] = static_cast<double>(v.salience);
    o["valence"] = static_cast<double>(v.valence);
    o["arousal"] = static_cast<double>(v.arousal);
    o["doubt_score"] = static_cast<double>(v.doubt_score);
    o["low_confidence"] = v.low_confidence;
    o["category"] = v.category ? boost::json::value(*v.category) : boost::json::value();
    o["created_at"] = v.created_at;
    boost::json::array tags;
    for (const auto& t : v.tags) tags.emplace_back(t);
    o["tags"] = std::move(tags);
    boost::json::array sources;
    for (auto s : v.sources) sources.emplace_back(static_cast<uint64_t>(s));
    o["sources"] = std::move(sources);
    results.emplace_back(std::move(o));
  }
  boost::json::object top;
  top["results"] = std::move(results);
  top["count"] = r.count;
  top["query_ms"] = static_cast<uint64_t>(r.query_ms);
  return top;
}

// Nanoseconds per call of the faster batch: batches of the two writers
// alternate, so both see the same load, and the fastest batch of each is the
// least disturbed by other work on the machine.
template <class F>
double best_batch_ns(F&& f, int batch) {
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < batch; ++i) f();
  return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count() / batch;
}

void BM_WriteSearchResponse(benchmark::State& state) {
  const JsonForm form = state.range(0) == 0 ? JsonForm::kDirect : JsonForm::kValue;
  const SearchResponse response = make_response();
  const boost::json::value reference = to_boost(response);
  auto ours = [&] {
    std::string text = velmorinth_service::api::reply_json(response, form);
    benchmark::DoNotOptimize(text.data());
  };
  auto theirs = [&] {
    std::string text = boost::json::serialize(reference);
    benchmark::DoNotOptimize(text.data());
  };
  for (auto _ : state) ours();
  double ours_ns = 1e18;
  double boost_ns = 1e18;
  for (int round = 0; round < 30; ++round) {
    ours_ns = std::min(ours_ns, best_batch_ns(ours, 200));
    boost_ns = std::min(boost_ns, best_batch_ns(theirs, 200));
  }
  state.counters["ours_ns"] = ours_ns;
  state.counters["boost_ns"] = boost_ns;
  state.counters["boost_per_ours"] = boost_ns / ours_ns;
  state.counters["reply_bytes"] = static_cast<double>(velmorinth_service::api::reply_json(response, form).size());
  state.SetLabel(form == JsonForm::kDirect ? "direct form" : "value form");
}
BENCHMARK(BM_WriteSearchResponse)->Arg(0)->Arg(1)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
