// fetch_probe ADDRESS: writes what gtk::NativePageFetcher::FetchPage gives for ADDRESS to stdout,
// for tests that need a server the C++ tests cannot easily be (TLS with a certificate of its own).
#include <cstdio>

#include "fetch_curl.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: fetch_probe ADDRESS\n");
    return 2;
  }
  tolvane::gtk::NativePageFetcher fetcher;
  const tolvane::ByteBuffer body = fetcher.FetchPage(tolvane::ByteText(argv[1]));
  std::fwrite(body.View().data(), 1, body.Size(), stdout);
  return 0;
}
