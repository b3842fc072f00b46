// The project's own HTTP request and response types. Handlers see only
// these; the server that fills them (server.h) keeps its library inside its
// own files.
//
// A Request and its ResponseWriter belong to the connection thread that runs
// the handler; the handler may block (database, outgoing HTTP) for as long as
// it needs. Request::ctx ends when the client goes away (it closed or reset
// the connection, even half-closed its sending side), when the server shuts
// down, and when the handler returns (so work that outlives the request must
// not run under it).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/context.h"
#include "core/base/error.h"
#include "core/base/io.h"

namespace httpx {

// Header fields: names compare case-insensitively; order and repeats are kept.
class Headers {
 public:
  // First value of the field, or "".
  std::string Get(std::string_view name) const;
  std::vector<std::string> Values(std::string_view name) const;
  bool Has(std::string_view name) const;
  // Replaces every field of the name by one.
  void Set(std::string_view name, std::string_view value);
  void Add(std::string_view name, std::string_view value);
  void Del(std::string_view name);
  const std::vector<std::pair<std::string, std::string>>& entries() const { return fields_; }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

bool EqualFold(std::string_view a, std::string_view b);

// The request body as a stream. Reads block; the server stops a read when the
// connection fails or the server shuts down.
class BodyReader : public base::Reader {
 public:
  // Reads up to n bytes into buf; 0 means the body has ended.
  base::Result<size_t> Read(char* buf, size_t n) override = 0;
  // The declared Content-Length, or -1 when unknown (chunked).
  virtual int64_t ContentLength() const = 0;
};

// Reads the whole body; more than limit bytes is the error
// "http: request body too large".
base::Result<std::string> ReadAll(BodyReader& body, size_t limit);

struct Request {
  std::string method;     // as sent, any token
  std::string target;     // the raw request target, e.g. "/api/x?y=1"
  std::string path;       // percent-encoded path part of target
  std::string raw_query;  // encoded query without "?"
  Headers headers;
  int version = 11;  // 10 or 11
  std::string remote_addr;
  base::Context ctx = base::Context::Background();
  BodyReader* body = nullptr;  // never null while a handler runs

  // Wildcard values of the matched route, percent-decoded (set by Router).
  std::map<std::string, std::string, std::less<>> params;

  std::string Param(std::string_view name) const;
  // First value of a query parameter, decoded; "" when absent.
  std::string Query(std::string_view key) const;
  bool HasQuery(std::string_view key) const;
  // Value of the first cookie with the name.
  std::optional<std::string> Cookie(std::string_view name) const;
};

// Builds a response. Headers may be changed until the header is sent: at the
// first Flush, at a Write once the buffered body would pass the buffer size,
// or when the handler returns. A response that is never flushed is sent with
// Content-Length; a flushed one uses chunked encoding unless the handler set
// Content-Length itself. HEAD responses carry headers only.
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  virtual Headers& header() = 0;
  // Records the status (first call wins; default 200).
  virtual void WriteHeader(int status) = 0;
  // Appends body bytes. False once the client is gone (writes are then
  // dropped; the handler should end).
  virtual bool Write(std::string_view data) = 0;
  // Sends the header and everything buffered now. False once the client is gone.
  virtual bool Flush() = 0;
  // Whether Flush really reaches the client piece by piece.
  virtual bool CanFlush() const { return true; }
  virtual int status() const = 0;
  virtual bool header_sent() const = 0;
};

using Handler = std::function<void(Request&, ResponseWriter&)>;

// Percent-decodes one path segment or query component ("+" is kept in paths,
// a space in queries). Invalid escapes give nullopt.
std::optional<std::string> PercentDecode(std::string_view s, bool plus_as_space = false);
// Parses "a=1&b=2" into decoded pairs (invalid pairs skipped).
std::vector<std::pair<std::string, std::string>> ParseQuery(std::string_view raw);
// Writes a Set-Cookie field value.
struct Cookie {
  std::string name, value, path;
  int max_age = 0;  // seconds; 0 = omitted
  bool http_only = false;
  std::string same_site;  // "Strict", "Lax", "" = omitted
};
std::string FormatCookie(const Cookie& c);

// Standard reason phrase, e.g. "Not Found".
std::string_view StatusText(int status);

// Plain-text error like the usual "404 page not found": text/plain, nosniff.
void WriteText(ResponseWriter& w, int status, std::string_view text);

}  // namespace httpx
