/* Answer parsing and answer matching on arbitrary bytes, as a received
 * datagram would reach them. */
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>

#include "probe/dns_codec.h"

namespace
{

void walk(const dns_answer *list)
{
	/* touch every string so a bad pointer or a missing terminator shows */
	size_t n = 0;
	for (const dns_answer *a = list; a; a = a->rr_next)
		for (const char *s : {a->rr_name, a->rr_a, a->rr_aaaa, a->rr_cname, a->rr_ns})
			if (s)
				n += strlen(s);
	(void)n;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	for (bool all : {false, true}) {
		dns_answer *list = dns_parse_message(data, size, all);
		walk(list);
		if (list)
			VdDns_FreeResult(list);
	}

	sockaddr_storage src{};
	sockaddr_in in{};
	in.sin_family = AF_INET;
	in.sin_port = htons(DNS_PORT);
	in.sin_addr.s_addr = htonl(0x7f000001);
	memcpy(&src, &in, sizeof(in));
	uint16_t id = size >= 2 ? static_cast<uint16_t>(data[0] << 8 | data[1]) : 0;
	const dns_expect expect{in, id, "www.example.com"};
	(void)dns_answers_query(data, size, &src, sizeof(in), &expect);

	char name[DNS_NAME_BUF];
	/* the same name again, continuing the first: the bound is on the whole */
	if (size > 12 && dns_read_name(data, size, 12, name, true) >= 0)
		(void)dns_read_name(data, size, 12, name, false);
	return 0;
}
