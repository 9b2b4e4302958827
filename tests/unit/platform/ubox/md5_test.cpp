/*
 * Checks the MD5 functions against known digests, through the begin, hash, end sequence and
 * through the file helper. Digests are compared as lowercase hex text, which the hex function
 * builds from the 16 raw bytes. The same inputs are fed in several chunk sizes, since the result
 * must not depend on how the data is split.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <unistd.h>

extern "C" {
#include <libubox/md5.h>
}

namespace
{

std::string hex(const unsigned char *d)
{
	std::string s;
	// Two hex digits and the terminating null.
	char b[3];
	for (int i = 0; i < 16; i++) {
		snprintf(b, sizeof(b), "%02x", d[i]);
		s += b;
	}
	return s;
}

/* the RFC 1321 test suite */
const struct {
	const char *in;
	const char *md5;
} k_vectors[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
         "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"12345678901234567890123456789012345678901234567890"
         "123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
};

TEST(Md5, Rfc1321VectorsInAnyChunking)
{
	/* chunk sizes straddle the 64-byte block the context carries over */
	for (size_t chunk : {size_t{0}, size_t{1}, size_t{7}, size_t{63}, size_t{64}, size_t{65}}) {
		for (auto &v : k_vectors) {
			SCOPED_TRACE(std::string(v.in) + " chunk " + std::to_string(chunk));
			std::string in = v.in;
			md5_ctx_t ctx;
			md5_begin(&ctx);
			// Chunk 0 stands for the whole input in one call, as a step of 0 would never advance
			// the loop below. With the other sizes, the empty vector makes no md5_hash call at
			// all.
			if (chunk == 0) {
				md5_hash(in.data(), in.size(), &ctx);
			} else {
				for (size_t off = 0; off < in.size(); off += chunk)
					md5_hash(in.data() + off, std::min(chunk, in.size() - off),
					         &ctx);
			}
			unsigned char d[16];
			md5_end(d, &ctx);
			EXPECT_EQ(hex(d), v.md5);

			md5_ctx_t zero{};
			EXPECT_EQ(memcmp(&ctx, &zero, sizeof(ctx)), 0) << "context is wiped";
		}
	}
}

TEST(Md5, LongInputCarriesTheCount)
{
	/* a million 'a's: the classic long vector */
	std::string block(1000, 'a');
	md5_ctx_t ctx;
	md5_begin(&ctx);
	// 1000 calls of 1000 bytes make the million. 1000 is 15 blocks of 64 plus 40 bytes, so a
	// partial block is carried from call to call.
	for (int i = 0; i < 1000; i++)
		md5_hash(block.data(), block.size(), &ctx);
	unsigned char d[16];
	md5_end(d, &ctx);
	EXPECT_EQ(hex(d), "7707d6ae4e027c70eea2a935c2296f21");
}

TEST(Md5, Md5sumOfFile)
{
	char path[] = "/tmp/md5sum-XXXXXX";
	int fd = mkstemp(path);
	ASSERT_GE(fd, 0);
	ASSERT_EQ(write(fd, "message digest", 14), 14);
	close(fd);

	unsigned char d[16];
	// A successful call returns the number of bytes hashed, here the 14 written above.
	EXPECT_EQ(md5sum(path, d), 14);
	EXPECT_EQ(hex(d), "f96b697d7cb7938d525a2f31aaf161d0");
	unlink(path);
	// The path is gone now, so the open fails.
	EXPECT_EQ(md5sum(path, d), -1);
	EXPECT_EQ(md5sum("/", d), -1) << "a directory cannot be read";
}

} // namespace
