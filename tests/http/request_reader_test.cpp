// The request reader without a socket: framing, Host, the bounds on every
// byte it holds, whether its bytes arrive at once or trickle in.
#include "http/request_reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "http/server.h"

namespace mirebeck::http {
namespace {

const ServerOptions kDefaults;
const std::size_t kHeaderLimit = kDefaults.headerLimit;
const std::size_t kBodyLimit = kDefaults.bodyLimit;
constexpr std::size_t kLine = RequestReader::kChunkLineLimit;

// What the reader made of some bytes, one entry per request: its method,
// target and body ("POST /p [abc]", "[N bytes]" for long bodies, " close"
// when the client asked for the connection to end, after which nothing more
// is read), or "refused N"; "more" when the bytes ended inside a request.
std::vector<std::string> Read(const std::string& bytes, std::size_t piece, std::size_t headerLimit = kHeaderLimit,
                              std::size_t bodyLimit = kBodyLimit) {
  RequestReader reader(headerLimit, bodyLimit, "192.0.2.1:5000");
  std::vector<std::string> out;
  std::size_t off = 0;
  for (;;) {
    const RequestReader::Step step = reader.Next();
    if (step == RequestReader::Step::kRefuse) {
      out.push_back("refused " + std::to_string(reader.RefusalStatus()));
      return out;
    }
    if (step == RequestReader::Step::kReady) {
      const HttpRequest r = reader.TakeRequest();
      std::string body = r.body.size() <= 16 ? "[" + r.body + "]" : "[" + std::to_string(r.body.size()) + " bytes]";
      out.push_back(r.method + " " + r.target + " " + body + (reader.KeepAlive() ? "" : " close"));
      if (!reader.KeepAlive()) return out;  // as the server does: nothing more is read
      continue;
    }
    if (off == bytes.size()) {
      out.push_back("more");
      return out;
    }
    const auto room = reader.Prepare();
    EXPECT_GT(room.size(), 0u);
    const std::size_t n = std::min({room.size(), piece, bytes.size() - off});
    std::memcpy(room.data(), bytes.data() + off, n);
    reader.Commit(n);
    off += n;
    EXPECT_LE(reader.Buffered(), reader.BufferLimit());
  }
}

// Every case is read whole, byte by byte and in pieces of 7 and 1000 bytes; the
// outcome must not depend on how the bytes arrived.
constexpr std::size_t kPieces[] = {1 << 30, 1, 7, 1000};

struct Case {
  std::string name;
  std::string bytes;
  std::vector<std::string> want;
};

void Check(const std::vector<Case>& cases, std::size_t headerLimit = kHeaderLimit, std::size_t bodyLimit = kBodyLimit) {
  for (const auto& c : cases) {
    for (std::size_t piece : kPieces) {
      EXPECT_EQ(Read(c.bytes, piece, headerLimit, bodyLimit), c.want) << c.name << ", pieces of " << piece;
    }
  }
}

// The request after the one under test; the last one of its connection.
const std::string kNext = "GET /next HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n";

std::string Post(const std::string& fields, const std::string& body, const std::string& version = "HTTP/1.1") {
  return "POST /p " + version + "\r\nHost: h\r\n" + fields + "\r\n" + body + kNext;
}

std::string Chunk(const std::string& data) {
  char size[32];
  std::snprintf(size, sizeof size, "%zx", data.size());
  return std::string(size) + "\r\n" + data + "\r\n";
}

const std::string kChunked = Chunk("abc") + Chunk("de") + "0\r\n\r\n";

// Only a body framed one way is read; whatever leaves its length in doubt is
// refused before any of it is taken, and what follows is never read as a
// request of its own.
TEST(RequestReaderTest, TransferEncodingShapes) {
  const std::vector<std::string> ok = {"POST /p [abcde]", "GET /next [] close"};
  const std::vector<std::string> bad = {"refused 400"};
  const std::vector<std::string> notImplemented = {"refused 501"};
  Check({
      {"chunked", Post("Transfer-Encoding: chunked\r\n", kChunked), ok},
      {"letters in either case, blanks around", Post("Transfer-Encoding:  ChunKed \r\n", kChunked), ok},
      {"empty list elements", Post("Transfer-Encoding: ,chunked\r\n", kChunked), ok},
      {"xchunked", Post("Transfer-Encoding: xchunked\r\n", kChunked), bad},
      {"identity", Post("Transfer-Encoding: identity\r\n", kChunked), bad},
      {"gzip", Post("Transfer-Encoding: gzip\r\n", kChunked), bad},
      {"chunked, gzip", Post("Transfer-Encoding: chunked, gzip\r\n", kChunked), bad},
      {"chunked, chunked", Post("Transfer-Encoding: chunked, chunked\r\n", kChunked), bad},
      {"chunked twice over two fields", Post("Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n", kChunked),
       bad},
      {"chunked, then gzip in a second field",
       Post("Transfer-Encoding: chunked\r\nTransfer-Encoding: gzip\r\n", kChunked), bad},
      {"chunked with a parameter", Post("Transfer-Encoding: chunked;a=b\r\n", kChunked), bad},
      {"no coding at all", Post("Transfer-Encoding: \r\n", kChunked), bad},
      {"two codings without a comma", Post("Transfer-Encoding: gzip chunked\r\n", kChunked), bad},
      {"a broken parameter", Post("Transfer-Encoding: gzip;q, chunked\r\n", kChunked), bad},
      {"gzip, chunked", Post("Transfer-Encoding: gzip, chunked\r\n", kChunked), notImplemented},
      {"identity, chunked", Post("Transfer-Encoding: identity, chunked\r\n", kChunked), notImplemented},
      {"gzip with a quoted parameter, chunked", Post("Transfer-Encoding: gzip;x=\"a, b\" , chunked\r\n", kChunked),
       notImplemented},
      {"gzip, then chunked in a second field",
       Post("Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n", kChunked), notImplemented},
      {"chunked and Content-Length", Post("Transfer-Encoding: chunked\r\nContent-Length: 13\r\n", kChunked), bad},
      {"Content-Length and chunked", Post("Content-Length: 13\r\nTransfer-Encoding: chunked\r\n", kChunked), bad},
      {"gzip and Content-Length", Post("Transfer-Encoding: gzip\r\nContent-Length: 3\r\n", "abc"), bad},
      {"chunked from HTTP/1.0", Post("Transfer-Encoding: chunked\r\nConnection: keep-alive\r\n", kChunked, "HTTP/1.0"),
       bad},
      {"Content-Length", Post("Content-Length: 3\r\n", "abc"), {"POST /p [abc]", "GET /next [] close"}},
      {"Content-Length from HTTP/1.0", Post("Content-Length: 3\r\n", "abc", "HTTP/1.0"), {"POST /p [abc] close"}},
  });
}

TEST(RequestReaderTest, HostFields) {
  const std::string valid[] = {
      "example.com",
      "example.com:9126",
      "127.0.0.1:80",
      "h:",
      "",
      "[::1]",
      "[::1]:9126",
      "[2001:db8::ffff:1.2.3.4]",
      "[v7.a:b]",
      "a%2Db",
      "x!$&'()*+,;=y",
  };
  const std::string invalid[] = {
      "a b",    "a@b", "a/b", "h:x",      "h:1:2", "[::1",  "[::g]",     "::1",
      "[::1]x", "%zz", "%4",  "\xc3\xa9", "[v7.]", "[v.a]", "[1.2.3.4]",
  };
  std::vector<Case> cases;
  for (const auto& h : valid) {
    cases.push_back({"Host: " + h, "GET / HTTP/1.1\r\nHost: " + h + "\r\n\r\n", {"GET / []", "more"}});
  }
  for (const auto& h : invalid) {
    cases.push_back({"Host: " + h, "GET / HTTP/1.1\r\nHost: " + h + "\r\n\r\n", {"refused 400"}});
    cases.push_back({"HTTP/1.0, Host: " + h, "GET / HTTP/1.0\r\nHost: " + h + "\r\n\r\n", {"refused 400"}});
  }
  cases.push_back({"two Host fields", "GET / HTTP/1.1\r\nHost: a\r\nhost: a\r\n\r\n", {"refused 400"}});
  cases.push_back({"two Host fields, HTTP/1.0", "GET / HTTP/1.0\r\nHost: a\r\nHost: b\r\n\r\n", {"refused 400"}});
  cases.push_back({"no Host", "GET / HTTP/1.1\r\n\r\n", {"refused 400"}});
  cases.push_back({"no Host, HTTP/1.0", "GET / HTTP/1.0\r\n\r\n", {"GET / [] close"}});
  // Refused before the body is read: no Content-Length worth of waiting.
  cases.push_back(
      {"bad Host, body still to come", "POST / HTTP/1.1\r\nHost: a b\r\nContent-Length: 9\r\n\r\n", {"refused 400"}});
  Check(cases);
}

// The request line and the header fields, together, within the header limit.
TEST(RequestReaderTest, HeaderSectionLimit) {
  auto sized = [](std::size_t total, std::size_t target) {
    std::string head = "GET /" + std::string(target, 't') + " HTTP/1.1\r\nHost: h\r\nX: ";
    return head + std::string(total - head.size() - 4, 'v') + "\r\n\r\n";
  };
  Check({
      {"at the limit", sized(kHeaderLimit, 10), {"GET /tttttttttt []", "more"}},
      {"one byte over", sized(kHeaderLimit + 1, 10), {"refused 431"}},
      {"long target at the limit",
       sized(kHeaderLimit, kHeaderLimit - 100),
       {"GET /" + std::string(kHeaderLimit - 100, 't') + " []", "more"}},
      {"target and fields each under the limit, together over",
       sized(kHeaderLimit * 3 / 2, kHeaderLimit * 3 / 4),
       {"refused 431"}},
      {"no end", "GET / HTTP/1.1\r\nHost: h\r\nX: " + std::string(kHeaderLimit * 2, 'v'), {"refused 431"}},
  });
}

// Each field costs the reader far more than its bytes when it is tiny; the
// number of fields is bounded too, so a header section within the byte limit
// never holds many times its size.
TEST(RequestReaderTest, HeaderFieldCount) {
  const std::size_t most = kHeaderLimit / 64;
  auto fields = [](std::size_t n) {
    std::string head = "GET / HTTP/1.1\r\nHost: h\r\n";
    for (std::size_t i = 1; i < n; ++i) head += "a:\r\n";
    return head + "\r\n";
  };
  Check({
      {"at the most", fields(most), {"GET / []", "more"}},
      {"one field more", fields(most + 1), {"refused 431"}},
  });
}

TEST(RequestReaderTest, ChunkSizeLineLimit) {
  // A chunk-size line of n bytes: the size and an extension filling the rest.
  auto line = [](char size, std::size_t n) { return std::string(1, size) + ";" + std::string(n - 2, 'x') + "\r\n"; };
  const std::vector<std::string> ok = {"POST /p [ab]", "GET /next [] close"};
  const std::vector<std::string> bad = {"refused 400"};
  const std::string te = "Transfer-Encoding: chunked\r\n";
  Check({
      {"first chunk at the limit", Post(te, line('1', kLine) + "a\r\n" + Chunk("b") + "0\r\n\r\n"), ok},
      {"first chunk one over", Post(te, line('1', kLine + 1) + "a\r\n" + Chunk("b") + "0\r\n\r\n"), bad},
      {"later chunk at the limit", Post(te, Chunk("a") + line('1', kLine) + "b\r\n0\r\n\r\n"), ok},
      {"later chunk one over", Post(te, Chunk("a") + line('1', kLine + 1) + "b\r\n0\r\n\r\n"), bad},
      {"last chunk at the limit", Post(te, Chunk("ab") + line('0', kLine) + "\r\n"), ok},
      {"last chunk one over", Post(te, Chunk("ab") + line('0', kLine + 1) + "\r\n"), bad},
      {"leading zeros count", Post(te, std::string(kLine, '0') + "2\r\nab\r\n0\r\n\r\n"), bad},
      {"a line without end", Post(te, Chunk("ab") + "1;" + std::string(kLine * 4, 'x')), bad},
      {"bad extension", Post(te, "2;=x\r\nab\r\n0\r\n\r\n"), bad},
  });
}

TEST(RequestReaderTest, TrailerFieldsAreRefused) {
  const std::string te = "Transfer-Encoding: chunked\r\n";
  Check({
      {"one trailer field", Post(te, Chunk("ab") + "0\r\nX-Sum: 1\r\n\r\n"), {"refused 400"}},
      {"after a last chunk with an extension", Post(te, "0;e=1\r\nX-Sum: 1\r\n\r\n"), {"refused 400"}},
      {"a trailer field without end",
       Post(te, Chunk("ab") + "0\r\nX-Sum: " + std::string(kHeaderLimit, 's')),
       {"refused 400"}},
      {"a broken end of the trailer section", Post(te, Chunk("ab") + "0\r\n\rX\r\n\r\n"), {"refused 400"}},
      {"empty trailer section", Post(te, Chunk("ab") + "0\r\n\r\n"), {"POST /p [ab]", "GET /next [] close"}},
  });
}

TEST(RequestReaderTest, BodyLimit) {
  const std::string atLimit(kBodyLimit, 'b');
  const std::string over(kBodyLimit + 1, 'b');
  const std::string size = std::to_string(kBodyLimit);
  const std::string te = "Transfer-Encoding: chunked\r\n";
  const std::vector<std::string> ok = {"POST /p [" + size + " bytes]", "GET /next [] close"};
  const std::vector<std::string> tooLarge = {"refused 413"};
  const std::vector<Case> cases = {
      {"Content-Length at the limit", Post("Content-Length: " + size + "\r\n", atLimit), ok},
      {"Content-Length one over", Post("Content-Length: " + std::to_string(kBodyLimit + 1) + "\r\n", over), tooLarge},
      {"chunks adding up to the limit", Post(te, Chunk(atLimit.substr(1)) + Chunk("b") + "0\r\n\r\n"), ok},
      {"chunks adding up to one over", Post(te, Chunk(atLimit) + Chunk("b") + "0\r\n\r\n"), tooLarge},
  };
  // Byte by byte would take long for a megabyte; pieces of 1000 still cut
  // the body and the chunk lines everywhere.
  for (const auto& c : cases) {
    for (std::size_t piece : {std::size_t{1} << 30, std::size_t{1000}}) {
      EXPECT_EQ(Read(c.bytes, piece), c.want) << c.name << ", pieces of " << piece;
    }
  }
}

// However much a client sends and however slowly, the reader holds at most
// its buffer limit, and refuses as soon as a bound is passed instead of
// waiting for the end of an endless part.
TEST(RequestReaderTest, EndlessPartsAreRefusedEarly) {
  const std::string te = "POST /p HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n";
  struct Endless {
    std::string name;
    std::string start;
    std::string repeat;
    int status;
    std::size_t refusedWithin;  // bytes after the start
  } cases[] = {
      {"trailer fields", te + Chunk("abc") + "0\r\n", "X-Trailer: aaaaaaaaaaaaaaaaaaaa\r\n", 400, 2},
      {"one long trailer field", te + Chunk("abc") + "0\r\nX: ", "a", 400, 2},
      {"a chunk extension", te + "3;ext=", "e", 400, kLine},
      {"chunk extensions", te + Chunk("abc") + "1", ";e=v", 400, kLine},
      {"header fields", "GET / HTTP/1.1\r\n", "X-Field: v\r\n", 431, kHeaderLimit},
      {"a request line", "GET /", "p", 431, kHeaderLimit},
  };
  for (const auto& c : cases) {
    for (std::size_t piece : {std::size_t{1}, std::size_t{100}, RequestReader::kReadLimit}) {
      RequestReader reader(kHeaderLimit, kBodyLimit, "192.0.2.1:5000");
      std::string stream = c.start;
      std::size_t off = 0;
      std::size_t fed = 0;
      RequestReader::Step step;
      while ((step = reader.Next()) == RequestReader::Step::kNeedMore && fed < (64u << 20)) {
        while (stream.size() - off < RequestReader::kReadLimit) stream += c.repeat;
        const auto room = reader.Prepare();
        ASSERT_GT(room.size(), 0u);
        const std::size_t n = std::min(room.size(), piece);
        std::memcpy(room.data(), stream.data() + off, n);
        reader.Commit(n);
        off += n;
        fed += n;
        ASSERT_LE(reader.Buffered(), reader.BufferLimit()) << c.name;
        if (off > (1u << 20)) {
          stream.erase(0, off);
          off = 0;
        }
      }
      ASSERT_EQ(step, RequestReader::Step::kRefuse) << c.name << ", pieces of " << piece;
      EXPECT_EQ(reader.RefusalStatus(), c.status) << c.name;
      EXPECT_LE(fed, c.start.size() + c.refusedWithin + piece + c.repeat.size()) << c.name << ", pieces of " << piece;
      EXPECT_EQ(reader.Buffered(), 0u) << "a refused request's bytes are let go";
    }
  }
}

TEST(RequestReaderTest, PipelinedRequestsAndTargets) {
  Check({
      {"three requests in a row",
       "GET /a HTTP/1.1\r\nHost: h\r\n\r\nPOST /b HTTP/1.1\r\nHost: h\r\nContent-Length: 2\r\n\r\nxyGET /c HTTP/1.1\r\n"
       "Host: h\r\nConnection: close\r\n\r\n",
       {"GET /a []", "POST /b [xy]", "GET /c [] close"}},
      {"a bad target stops the connection", "GET nopath HTTP/1.1\r\nHost: h\r\n\r\n" + kNext, {"refused 400"}},
      {"a malformed field", "GET / HTTP/1.1\r\nHost: h\r\nNo colon\r\n\r\n" + kNext, {"refused 400"}},
      {"half a request", "GET / HTTP/1.1\r\nHo", {"more"}},
  });
}

}  // namespace
}  // namespace mirebeck::http
