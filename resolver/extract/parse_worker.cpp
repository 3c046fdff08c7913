#include "extract/parse_worker.h"

#include <cstdlib>
#include <exception>
#include <new>

#include "extract/charset.h"
#include "extract/extract_common.h"
#include "extract/parse_worker_system.h"

namespace tolvane::resolver {
namespace {

constexpr int kExitOutOfMemory = 3;
constexpr std::uint64_t kTrimAbove = std::uint64_t{32} << 20;

[[noreturn]] void OutOfMemory() noexcept {
  std::_Exit(kExitOutOfMemory);
}

detail::ParseReply Parse(const detail::ParseRequest& request) {
  detail::ParseReply reply;
  const auto page = ParseUrl(request.page);
  if (!page) {
    reply.status = detail::ParseStatus::kBadRequest;
    return reply;
  }
  try {
    const std::string encoding = DetectEncoding(request.contentType, request.body);
    const std::string html = DecodeToUtf8(request.body, encoding);
    reply.extraction = ExtractMedia(html, *page);
  } catch (const std::bad_alloc&) {
    reply.status = detail::ParseStatus::kResources;
  } catch (const std::exception&) {
    reply.status = detail::ParseStatus::kResources;
  }
  return reply;
}

}  // namespace

int RunParseWorker(detail::WorkerChannel& channel, const ParseWorkerLimits& limits) {
  detail::PrepareWorkerProcess(limits);
  if (limits.memoryBytes != 0) {
    detail::SetParserMemoryBudget(limits.memoryBytes, &OutOfMemory);
  }
  std::string frame;
  while (true) {
    frame.clear();
    if (!detail::ReadFrame(channel, frame, detail::kMaxRequestBody + 4096)) {
      return 0;  // the resolver closed its end (or stopped)
    }
    const auto request = detail::DecodeRequest(frame);
    if (!request) {
      return 2;
    }
    detail::LimitCpuForNextPage(limits.cpuSeconds);
    detail::ParseReply reply = Parse(*request);
    frame = std::string();
    // After a big page, give the peak back before reporting what stays, so that only a worker
    // whose memory stays high is replaced. Not after every page: the pages trimmed off would
    // be faulted in again by the next parse.
    reply.residentBytes = detail::ResidentBytes();
    if (reply.residentBytes > kTrimAbove) {
      detail::GiveMemoryBack();
      reply.residentBytes = detail::ResidentBytes();
    }
    if (!detail::WriteFrame(channel, detail::EncodeReply(reply))) {
      return 0;
    }
    if (reply.status != detail::ParseStatus::kDone) {
      return reply.status == detail::ParseStatus::kBadRequest ? 2 : kExitOutOfMemory;
    }
  }
}

}  // namespace tolvane::resolver
