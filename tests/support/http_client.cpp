// The libcurl test client.
#include "support/http_client.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>

namespace quorvel::testing {
namespace {

// Sends HTTP requests through libcurl and collects status, headers, body and protocol version into
// HttpReply objects, and also talks raw bytes to a loopback port. Send and SendConcurrently share
// one path: Configure sets up a handle around a Transfer, the callbacks fill that Transfer while
// curl runs, and Finish turns the result code into an error or a version. Curl keeps pointers into
// the Transfer and the request body, so both must outlive the transfer. RawConversation bypasses
// curl, for byte sequences a proper client wouldn't send.
bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

// libcurl's global set-up has to come before the first handle. Both ways into curl call this, and
// call_once makes repeated or simultaneous calls harmless.
void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// What one transfer collects, and the body it sends.
struct Transfer {
  HttpReply reply;
  // A view into the request's body, not a copy.
  std::string_view upload;
  size_t uploaded = 0;
  // Owned here. curl doesn't copy the list, so it may be freed only when the transfer is over,
  // which the destructor takes care of.
  curl_slist* headers = nullptr;

  ~Transfer() { curl_slist_free_all(headers); }
};

size_t OnBody(char* data, size_t size, size_t count, void* user) {
  static_cast<Transfer*>(user)->reply.body.append(data, size * count);
  // curl treats a return value other than the size it passed as an error and aborts the transfer,
  // so the full count is reported, here and in OnHeader.
  return size * count;
}

// curl delivers one header line per call, including the status line and the blank line that ends
// the block. The blank line is empty after trimming, has no colon and is passed over.
size_t OnHeader(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  std::string_view line(data, size * count);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.substr(0, 5) == "HTTP/") {
    // A new response begins: an interim one is remembered, then forgotten.
    if (transfer->reply.status >= 100 && transfer->reply.status < 200) {
      transfer->reply.interimStatuses.push_back(transfer->reply.status);
    }
    // Drops the headers of the earlier response, so the reply shows those of the last one.
    transfer->reply.headers.clear();
    size_t blank = line.find(' ');
    // Takes the three characters after the first space, which works for "HTTP/1.1 200 OK" and for
    // "HTTP/2 200" alike. A line without a space gives 0.
    transfer->reply.status = blank == std::string_view::npos ? 0 : std::atol(std::string(line.substr(blank + 1, 3)).c_str());
    return size * count;
  }
  // The first colon separates name and value, so a value such as a URL keeps its own colons.
  // Repeated names become separate entries in the order received.
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) return size * count;
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  transfer->reply.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  return size * count;
}

size_t OnRead(char* buffer, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  // Limited by both curl's buffer and what is left. A 100000-byte body with a 65536-byte buffer
  // goes out as 65536, then 34464, and then 0, which tells curl that the body is complete.
  size_t n = std::min(size * count, transfer->upload.size() - transfer->uploaded);
  std::memcpy(buffer, transfer->upload.data() + transfer->uploaded, n);
  transfer->uploaded += n;
  return n;
}

// Expects a fresh or reset handle and an empty Transfer, because it sets just the options this
// request needs and would leave older ones in force.
void Configure(CURL* curl, const HttpRequest& request, const HttpClientOptions& options, Transfer& transfer) {
  curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
  // Keeps curl from using signals for its timeouts, which matters in a process with several
  // threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  // QUORVEL_CURL_VERBOSE=1 shows curl's own trace on standard error.
  if (const char* verbose = std::getenv("QUORVEL_CURL_VERBOSE"); verbose != nullptr && *verbose == '1') {
    curl_easy_setopt(curl, CURLOPT_VERBOSE, 1L);
  }
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 120L);  // a safety net against a hung test, not a measurement
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &transfer);
  switch (options.version) {
    case HttpClientOptions::Version::kHttp10:
      curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_0);
      break;
    case HttpClientOptions::Version::kHttp11:
      curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
      break;
    case HttpClientOptions::Version::kHttp2Tls:
      // Asks for HTTP/2 over TLS; on a plain http URL curl stays with HTTP/1.1.
      curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_2TLS);
      break;
  }
  if (!options.caFile.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, options.caFile.c_str());
  // Without ALPN the client can't offer HTTP/2 during the TLS handshake.
  if (!options.alpn) curl_easy_setopt(curl, CURLOPT_SSL_ENABLE_ALPN, 0L);
  std::string local = "host!" + options.localAddress;  // an address, never an interface name
  if (!options.localAddress.empty()) curl_easy_setopt(curl, CURLOPT_INTERFACE, local.c_str());

  for (const std::string& header : request.headers) transfer.headers = curl_slist_append(transfer.headers, header.c_str());
  if (request.method == "HEAD") {
    // Tells curl that no body will follow. Changing just the method name to HEAD would leave it
    // waiting for the bytes announced in Content-Length.
    curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  } else if (request.method == "GET") {
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  } else {
    transfer.upload = request.body;
    curl_easy_setopt(curl, CURLOPT_UPLOAD, 0L);
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    if (request.chunked) {
      curl_easy_setopt(curl, CURLOPT_READFUNCTION, OnRead);
      curl_easy_setopt(curl, CURLOPT_READDATA, &transfer);
      // HTTP/1 needs this header to send a body of undeclared length. HTTP/2 has no chunked
      // encoding and frames the data itself, so the header is left out there.
      if (options.version != HttpClientOptions::Version::kHttp2Tls) {
        transfer.headers = curl_slist_append(transfer.headers, "Transfer-Encoding: chunked");
      }
    } else {
      // curl stores this pointer without copying the bytes. The explicit size below lets a body
      // contain zero bytes, or be empty.
      curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body.data());
      curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    }
    // Replaces the method word alone; a PUT with a body is otherwise handled exactly as the POST
    // set up above.
    if (request.method != "POST") curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  // Set last, since the chunked branch may still have added to the list.
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, transfer.headers);
}

void Finish(CURL* curl, CURLcode code, Transfer& transfer) {
  if (code != CURLE_OK) {
    transfer.reply.error = curl_easy_strerror(code);
    // A transfer can fail after the status line has arrived. Resetting the status keeps a cut-off
    // response from passing as a 200; the headers and body received so far stay in the reply.
    transfer.reply.status = 0;
    return;
  }
  long version = 0;
  curl_easy_getinfo(curl, CURLINFO_HTTP_VERSION, &version);
  transfer.reply.httpVersion = version == CURL_HTTP_VERSION_1_0   ? 10
                               : version == CURL_HTTP_VERSION_1_1 ? 11
                               : version == CURL_HTTP_VERSION_2_0 ? 20
                                                                  : 0;
}

// Reports the connections opened by the handle's last transfer: 0 when an open one was reused.
long NewConnections(CURL* curl) {
  long n = 0;
  curl_easy_getinfo(curl, CURLINFO_NUM_CONNECTS, &n);
  return n;
}

}  // namespace

// Returns the first match, or null if there is none. The pointer refers into this reply's headers,
// so it is valid only while they exist unchanged.
const std::string* HttpReply::Header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (EqualsIgnoreCase(key, name)) return &value;
  }
  return nullptr;
}

// Gives every value of a repeated header in the order received, where Header would show just the
// first; no match gives an empty vector.
std::vector<std::string> HttpReply::HeaderValues(std::string_view name) const {
  std::vector<std::string> values;
  for (const auto& [key, value] : headers) {
    if (EqualsIgnoreCase(key, name)) values.push_back(value);
  }
  return values;
}

HttpClient::HttpClient(HttpClientOptions options) : options_(std::move(options)) {
  GlobalInit();
  curl_ = curl_easy_init();
}

HttpClient::~HttpClient() { curl_easy_cleanup(static_cast<CURL*>(curl_)); }

HttpReply HttpClient::Send(const HttpRequest& request) {
  CURL* curl = static_cast<CURL*>(curl_);
  curl_easy_reset(curl);  // keeps the open connection for reuse
  Transfer transfer;
  Configure(curl, request, options_, transfer);
  CURLcode code = curl_easy_perform(curl);
  // Adds up over the client's lifetime: two requests over one kept-alive connection count 1 + 0 =
  // 1.
  connects_ += NewConnections(curl);
  Finish(curl, code, transfer);
  return std::move(transfer.reply);
}

HttpReply HttpClient::Post(const std::string& url, const std::string& body, std::vector<std::string> headers) {
  HttpRequest request;
  request.url = url;
  request.body = body;
  request.headers = std::move(headers);
  return Send(request);
}

HttpReply HttpClient::Get(const std::string& url) {
  HttpRequest request;
  request.method = "GET";
  request.url = url;
  return Send(request);
}

// Runs all requests on the calling thread with one multi handle. Replies come back in request
// order, whatever the order of completion; finishOrder holds that order as indexes. onFinish is
// called from inside the loop, so the other transfers stand still until it returns.
ConcurrentReplies SendConcurrently(const std::vector<HttpRequest>& requests, HttpClientOptions options,
                                   const std::function<void(size_t)>& onFinish) {
  GlobalInit();
  ConcurrentReplies result;
  CURLM* multi = curl_multi_init();
  curl_multi_setopt(multi, CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX);
  std::vector<std::unique_ptr<Transfer>> transfers;
  std::map<CURL*, size_t> index;
  for (size_t i = 0; i < requests.size(); ++i) {
    // Held by pointer because curl keeps the address of each Transfer; objects stored directly in
    // the vector would move as it grows.
    transfers.push_back(std::make_unique<Transfer>());
    CURL* curl = curl_easy_init();
    Configure(curl, requests[i], options, *transfers.back());
    curl_easy_setopt(curl, CURLOPT_PIPEWAIT, 1L);  // wait for the shared connection instead of opening more
    curl_multi_add_handle(multi, curl);
    index[curl] = i;
  }
  // Starts at 1 so that the loop runs at least once; with no requests, the first perform sets it
  // to 0 and the loop ends.
  int running = 1;
  while (running > 0) {
    curl_multi_perform(multi, &running);
    int queued = 0;
    // Finished transfers are drained before `running` is tested again, so the ones that complete
    // in the last round are not lost.
    while (CURLMsg* message = curl_multi_info_read(multi, &queued)) {
      if (message->msg != CURLMSG_DONE) continue;
      size_t i = index[message->easy_handle];
      Finish(message->easy_handle, message->data.result, *transfers[i]);
      result.finishOrder.push_back(i);
      if (onFinish) onFinish(i);
    }
    // Sleeps until a socket is ready or a second has passed, instead of spinning. Skipped once
    // nothing is running, to avoid a needless wait.
    if (running > 0) curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
  }
  for (auto& [curl, i] : index) {
    // The count has to be read before the handle is cleaned up. Each handle then leaves the multi
    // handle before either is destroyed, as libcurl requires.
    result.connects += NewConnections(curl);
    curl_multi_remove_handle(multi, curl);
    curl_easy_cleanup(curl);
  }
  curl_multi_cleanup(multi);
  for (auto& transfer : transfers) result.replies.push_back(std::move(transfer->reply));
  return result;
}

// Sends the steps one by one, going on to the next when done(received, step) is true. `received`
// holds everything since the connection opened, not just the answer to the current step. The
// result is whatever arrived, even after a timeout or a disconnect, and it is empty if the
// connection can't be made.
std::string RawConversation(uint16_t port, const std::vector<std::string>& steps,
                            const std::function<bool(const std::string&, size_t)>& done,
                            std::chrono::milliseconds timeout) {
  std::string received;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return received;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return received;
  }
  bool open = true;
  for (size_t step = 0; open && step < steps.size(); ++step) {
    const std::string& bytes = steps[step];
    size_t sent = 0;
    while (sent < bytes.size()) {
      ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<size_t>(n);
    }
    // What the server says is read even when it stopped taking the bytes.
    open = sent == bytes.size();
    // Each step has its own time limit, so three steps may take up to three times the timeout.
    auto deadline = std::chrono::steady_clock::now() + timeout;
    // Asked before the first read: a step that needs no answer, or whose answer is already there,
    // goes straight on.
    while (!done(received, step)) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd p{fd, POLLIN, 0};
      // Stays 0 when the time is up or poll reports nothing, so a timeout takes the same way out
      // as a closed connection: the remaining steps aren't sent.
      ssize_t n = 0;
      if (left.count() > 0 && ::poll(&p, 1, static_cast<int>(left.count())) > 0) {
        char buffer[16384];
        n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n > 0) received.append(buffer, static_cast<size_t>(n));
      }
      if (n <= 0) {
        open = false;
        break;
      }
    }
  }
  ::close(fd);
  return received;
}

std::string RawExchange(uint16_t port, std::string_view bytes, const std::function<bool(const std::string&)>& done,
                        std::chrono::milliseconds timeout) {
  // A conversation of one step, so the step number passed to the callback is ignored.
  return RawConversation(
      port, {std::string(bytes)}, [&](const std::string& received, size_t) { return done(received); }, timeout);
}

}  // namespace quorvel::testing
