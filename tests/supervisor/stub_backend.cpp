// Stands in for qnl-backend: takes its arguments, notes each start in starts.txt beside
// --data-dir, and then does what STUB_MODE says:
//   serve (default)  answers HTTP on --host/--port (its identity on /v1/service) until SIGTERM
//   exit             prints "port N is in use" and exits 1
//   handoff          exits 1 at once, leaving a detached copy of itself that soon serves
//   silent           never answers
#include <signal.h>
#include <unistd.h>

#include <httplib.h>

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>

int main(int argc, char** argv) {
  std::string host = "127.0.0.1", data_dir;
  int port = 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i], value = argv[i + 1];
    if (flag == "--host") host = value;
    if (flag == "--port") port = std::atoi(value.c_str());
    if (flag == "--data-dir") data_dir = value;
  }
  if (data_dir.empty() || port == 0) {
    std::cerr << "stub: needs --data-dir and --port\n";
    return 2;
  }
  std::ofstream(data_dir + "/../starts.txt", std::ios::app) << getpid() << '\n';
  const char* mode_text = std::getenv("STUB_MODE");
  const std::string mode = mode_text ? mode_text : "serve";
  if (mode == "exit") {
    std::cerr << "qnl-backend: port " << port << " is in use\n";
    return 1;
  }
  if (mode == "handoff") {
    if (fork() == 0) {
      setsid();
      usleep(300000);  // the parent is gone well before this one answers
      setenv("STUB_MODE", "serve", 1);
      execv(argv[0], argv);
      _exit(127);
    }
    std::cerr << "qnl-backend: port " << port << " is in use\n";
    return 1;
  }
  if (mode == "silent") {
    for (;;) pause();
  }
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  httplib::Server server;
  server.Get("/", [](const httplib::Request&, httplib::Response& res) { res.status = 404; });
  server.Get("/v1/service", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"service":"qnl-backend","version":"0.0.0"})", "application/json");
  });
  if (!server.bind_to_port(host, port)) {
    std::cerr << "qnl-backend: port " << port << " is in use\n";
    return 1;
  }
  std::ofstream(data_dir + "/../serving.pid") << getpid() << '\n';
  std::cout << "stub listening on " << port << std::endl;
  std::thread([&server, stop] {
    int received = 0;
    sigwait(&stop, &received);
    server.stop();
  }).detach();
  server.listen_after_bind();
  return 0;
}
