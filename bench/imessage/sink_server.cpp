// A backend stand-in for the ingest benchmark: accepts every POST, reads and discards the
// body, and appends its size to a file. Prints its port on the first line of stdout.
//   imessage_bench_sink SIZES_FILE
#include <httplib.h>

#include <fstream>
#include <iostream>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: imessage_bench_sink SIZES_FILE\n";
    return 2;
  }
  const std::string sizes_file = argv[1];
  httplib::Server server;
  server.set_payload_max_length(uint64_t{1} << 34);
  server.Post(".*", [&](const httplib::Request&, httplib::Response& res,
                        const httplib::ContentReader& read) {
    uint64_t total = 0;
    read([&](const char*, size_t n) {
      total += n;
      return true;
    });
    std::ofstream(sizes_file, std::ios::app) << total << '\n';
    res.status = 200;
    res.set_content("{}", "application/json");
  });
  const int port = server.bind_to_any_port("127.0.0.1");
  if (port <= 0) return 1;
  std::cout << port << std::endl;
  return server.listen_after_bind() ? 0 : 1;
}
