/* blobmsg build/parse of a 10-member message and JSON conversions of a
 * 2 KiB document. */
#include <benchmark/benchmark.h>

extern "C" {
#include <libubox/blobmsg_json.h>
}

#include <cstdlib>
#include <string>

namespace
{

// Times libubox blobmsg in both directions: building a ten-field message, parsing it through a
// policy table, and converting to and from JSON text. Each benchmark owns one zero-initialised
// blob_buf, reuses it across iterations and frees it after the loop. Setup placed before a loop
// stays out of the measured time.
enum { M_STATE, M_IFNAME, M_UP, M_RX, M_TX, M_RSSI, M_CHANNEL, M_MAC, M_UPTIME, M_SCORE, M_MAX };
// Entry order must follow the enum, because blobmsg_parse stores the match for k_policy[i] in
// tb[i]. A missing or wrongly typed field leaves a null there.
const blobmsg_policy k_policy[M_MAX] = {
        {"state", BLOBMSG_TYPE_STRING},  {"ifname", BLOBMSG_TYPE_STRING},
        {"up", BLOBMSG_TYPE_BOOL},       {"rx", BLOBMSG_TYPE_INT64},
        {"tx", BLOBMSG_TYPE_INT64},      {"rssi", BLOBMSG_TYPE_INT32},
        {"channel", BLOBMSG_TYPE_INT16}, {"mac", BLOBMSG_TYPE_STRING},
        {"uptime", BLOBMSG_TYPE_INT32},  {"score", BLOBMSG_TYPE_DOUBLE},
};

void build10(blob_buf *b)
{
	// Restarts the message but keeps storage from an earlier call, so repeated builds stop
	// allocating once the buffer has grown.
	blob_buf_init(b, 0);
	blobmsg_add_string(b, "state", "ONLINE");
	blobmsg_add_string(b, "ifname", "wlan0");
	blobmsg_add_u8(b, "up", 1);
	blobmsg_add_u64(b, "rx", 123456789012ull);
	blobmsg_add_u64(b, "tx", 98765432109ull);
	// Blobmsg integers travel unsigned: -61 is stored as 4294967235, and a cast back to int32_t
	// restores it.
	blobmsg_add_u32(b, "rssi", static_cast<uint32_t>(-61));
	blobmsg_add_u16(b, "channel", 36);
	blobmsg_add_string(b, "mac", "02:11:22:33:44:55");
	blobmsg_add_u32(b, "uptime", 86400);
	blobmsg_add_double(b, "score", 0.875);
}

void BM_Build10(benchmark::State &state)
{
	blob_buf b{};
	for (auto _ : state) {
		build10(&b);
		benchmark::DoNotOptimize(b.head);
	}
	blob_buf_free(&b);
}
BENCHMARK(BM_Build10);

void BM_Parse10(benchmark::State &state)
{
	blob_buf b{};
	build10(&b);
	// Parsed entries point into b's storage, so they are valid only until b is rebuilt or freed.
	blob_attr *tb[M_MAX];
	for (auto _ : state) {
		blobmsg_parse(k_policy, M_MAX, tb, blob_data(b.head),
		              static_cast<unsigned>(blob_len(b.head)));
		benchmark::DoNotOptimize(tb);
	}
	blob_buf_free(&b);
}
BENCHMARK(BM_Parse10);

void BM_BuildAndParse10(benchmark::State &state)
{
	blob_buf b{};
	blob_attr *tb[M_MAX];
	for (auto _ : state) {
		build10(&b);
		blobmsg_parse(k_policy, M_MAX, tb, blob_data(b.head),
		              static_cast<unsigned>(blob_len(b.head)));
		benchmark::DoNotOptimize(tb);
	}
	blob_buf_free(&b);
}
BENCHMARK(BM_BuildAndParse10);

/* A status-like document of about 2 KiB: nested tables, arrays, all types. */
std::string json_2k()
{
	std::string s = R"({"node":"sat-1","state":"ONLINE","uptime":86400,"load":0.42,"ok":true,)"
	                R"("neighbors":[)";
	// The size is tested before each append, so the last element overshoots: 19 elements give 1972
	// bytes, 1974 with the closing brackets.
	for (int i = 0; s.size() < 1900; i++) {
		if (i)
			s += ',';
		s += R"({"mac":"02:11:22:33:44:)" + std::to_string(10 + i) + R"(","rssi":-)" +
		     std::to_string(40 + i) + R"(,"rx":)" +
		     std::to_string(4000000000ll + i * 1000) + R"(,"rate":)" + std::to_string(i) +
		     R"(.5,"band":"5g","dfs":false,"x":null})";
	}
	s += "]}";
	return s;
}

void BM_JsonToBlob2K(benchmark::State &state)
{
	const std::string text = json_2k();
	blob_buf b{};
	for (auto _ : state) {
		// Adding JSON appends, so without this reset the message would grow with every iteration.
		blob_buf_init(&b, 0);
		benchmark::DoNotOptimize(blobmsg_add_json_from_string(&b, text.c_str()));
	}
	state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
	state.counters["json_bytes"] = static_cast<double>(text.size());
	blob_buf_free(&b);
}
BENCHMARK(BM_JsonToBlob2K);

void BM_BlobToJson(benchmark::State &state)
{
	const std::string text = json_2k();
	blob_buf b{};
	blob_buf_init(&b, 0);
	blobmsg_add_json_from_string(&b, text.c_str());
	const int indent = static_cast<int>(state.range(0));
	for (auto _ : state) {
		// A negative indent gives compact text, 0 starts pretty-printing at level zero. The caller
		// owns the returned string.
		char *out = blobmsg_format_json_indent(b.head, true, indent);
		benchmark::DoNotOptimize(out);
		free(out);
	}
	// Throughput counts the source JSON's bytes, not the formatted output's, so both indent
	// settings share one base.
	state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
	blob_buf_free(&b);
}
BENCHMARK(BM_BlobToJson)->Arg(-1)->Arg(0);

void BM_BlobToJson10(benchmark::State &state)
{
	blob_buf b{};
	build10(&b);
	for (auto _ : state) {
		char *out = blobmsg_format_json(b.head, true);
		benchmark::DoNotOptimize(out);
		free(out);
	}
	blob_buf_free(&b);
}
BENCHMARK(BM_BlobToJson10);

} // namespace

BENCHMARK_MAIN();
