// The transcript polish against the real agent programs, with no network: one dictated sentence
// is polished through each of Claude Code, Codex and OpenCode exactly as the program runs them
// (the polish job of the program, its command lines, files and environment), each agent talking
// to the loopback model endpoint (tests/peers/model_endpoint.js), which answers a polish with the
// transcript cleaned of its filler words. Codex's polish configuration names no model service of
// its own, so Codex reaches its usual service through an HTTPS proxy of the check's own
// (tests/peers/https_intercept.js) that answers for it from the same endpoint, under a test
// certificate authority Codex is told to trust. Each check requires the polished text to come back, the
// endpoint to have been asked, and neither a run folder nor a process of the run to be left.
//
//   korvel-polish-conformance AGENTS_BIN WORK_DIR [claude|codex|opencode ...]
//
// Prints one line per agent ("ok", "FAIL") and "N passed, N failed"; exits 0 when all passed.
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app_lib/companion_core/dictation_polish/host.hpp"
#include "app_lib/companion_core/dictation_polish/polish.hpp"
#include "base/async/runtime.hpp"
#include "base/process/capture.hpp"
#include "peers/build_paths.hpp"
#include "peers/child_process.hpp"

namespace {

namespace fs = std::filesystem;
namespace dp = app_lib::companion_core::dictation_polish;
using namespace std::chrono_literals;
using nlohmann::json;

constexpr std::string_view kTranscript = "um so the meeting moved to friday uh and the notes are in the shared folder";
constexpr std::string_view kPolished = "So the meeting moved to friday and the notes are in the shared folder.";

void write_file(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Processes whose working folder lies inside `folder`.
std::vector<int> processes_in(const fs::path& folder) {
  std::vector<int> out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    auto cwd = fs::read_symlink(entry.path() / "cwd", ec);
    if (!ec && cwd.string().starts_with(folder.string())) out.push_back(std::stoi(name));
  }
  return out;
}

struct Check {
  std::string agent;
  std::string runtime;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::cerr << "usage: korvel-polish-conformance AGENTS_BIN WORK_DIR [claude|codex|opencode ...]\n";
    return 2;
  }
  const fs::path agents_bin = fs::absolute(argv[1]);
  const fs::path work = fs::absolute(argv[2]) / "polish";
  std::vector<Check> checks{{"claude", "claude_cli"}, {"codex", "codex_cli"}, {"opencode", "opencode_cli"}};
  if (argc > 3) {
    std::vector<Check> chosen;
    for (int i = 3; i < argc; ++i)
      for (const auto& c : checks)
        if (c.agent == argv[i]) chosen.push_back(c);
    checks = chosen;
  }
  fs::remove_all(work);
  for (const char* sub : {"home", "runs", "config", "data", "codex-home"}) fs::create_directories(work / sub);
  fs::permissions(work / "runs", fs::perms::owner_all, fs::perm_options::replace);

  const fs::path script = fs::path(peers::build_paths::fixtures_dir()).parent_path() / "peers" / "model_endpoint.js";
  peers::ChildProcess model(peers::ChildProcess::Options{{"node", script.string(), (work / "model-requests.jsonl").string()}, {}, {}});
  const std::string line = model.read_stdout_line(10s);
  if (!line.starts_with("listening ")) {
    std::cerr << "the model endpoint did not start: " << line << "\n";
    return 2;
  }
  const std::string port = line.substr(std::string_view("listening ").size());
  const std::string base = "http://127.0.0.1:" + port;

  // The test authority and the certificate of the service's hosts, for the intercepting proxy.
  const fs::path certs = work / "certs";
  fs::create_directories(certs);
  write_file(certs / "leaf.cnf",
             "subjectAltName=DNS:api.openai.com,DNS:*.openai.com,DNS:chatgpt.com,DNS:*.chatgpt.com\n"
             "basicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n");
  const std::vector<std::vector<std::string>> steps = {
      {"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", (certs / "ca.key").string(), "-out",
       (certs / "ca.pem").string(), "-days", "2", "-subj", "/CN=Korvel polish conformance authority"},
      {"openssl", "req", "-newkey", "rsa:2048", "-nodes", "-keyout", (certs / "leaf.key").string(), "-out",
       (certs / "leaf.csr").string(), "-subj", "/CN=api.openai.com"},
      {"openssl", "x509", "-req", "-in", (certs / "leaf.csr").string(), "-CA", (certs / "ca.pem").string(), "-CAkey",
       (certs / "ca.key").string(), "-CAcreateserial", "-out", (certs / "leaf.pem").string(), "-days", "2",
       "-extfile", (certs / "leaf.cnf").string()},
  };
  for (const auto& step : steps) {
    auto made = base::process::run_and_capture(step);
    if (!made || !made->status.success()) {
      std::cerr << "openssl failed: " << step[1] << "\n";
      return 2;
    }
  }
  const fs::path proxy_script = script.parent_path() / "https_intercept.js";
  peers::ChildProcess proxy(peers::ChildProcess::Options{
      {"node", proxy_script.string(), (certs / "leaf.pem").string(), (certs / "leaf.key").string(), port}, {}, {}});
  const std::string proxy_line = proxy.read_stdout_line(10s);
  if (!proxy_line.starts_with("listening ")) {
    std::cerr << "the intercepting proxy did not start: " << proxy_line << "\n";
    return 2;
  }
  const std::string proxy_url = "http://127.0.0.1:" + proxy_line.substr(std::string_view("listening ").size());

  // The user's own agent settings, as the polish runs inherit them: Claude Code pointed at the
  // endpoint by its environment, Codex signed in with an API key and sent through the proxy,
  // OpenCode given a provider for the endpoint in its configuration file.
  const std::pair<const char*, std::string> env[] = {
      {"HOME", (work / "home").string()},
      {"XDG_CONFIG_HOME", (work / "config").string()},
      {"XDG_DATA_HOME", (work / "data").string()},
      {"CODEX_HOME", (work / "codex-home").string()},
      {"ANTHROPIC_BASE_URL", base},
      {"ANTHROPIC_API_KEY", "sk-conformance"},
      {"DISABLE_TELEMETRY", "1"},
      {"DISABLE_AUTOUPDATER", "1"},
      {"HTTPS_PROXY", proxy_url},
      {"NO_PROXY", "127.0.0.1,localhost"},
      {"CODEX_CA_CERTIFICATE", (certs / "ca.pem").string()},
      {"OPENCODE_CONFIG", (work / "opencode.json").string()},
      {"OPENCODE_DISABLE_AUTOUPDATE", "1"},
      {"OPENCODE_DISABLE_LSP_DOWNLOAD", "true"},
  };
  for (const auto& [name, value] : env) ::setenv(name, value.c_str(), 1);
  write_file(work / "codex-home" / "auth.json", R"({"OPENAI_API_KEY":"sk-conformance"})");
  const json opencode = {
      {"$schema", "https://opencode.ai/config.json"},
      {"provider",
       {{"loopback",
         {{"npm", "@ai-sdk/openai-compatible"},
          {"name", "Loopback"},
          {"options", {{"baseURL", base + "/v1"}, {"apiKey", "sk-conformance"}}},
          {"models", {{"conformance-model", {{"name", "Conformance model"}}}}}}}}},
      {"small_model", "loopback/conformance-model"},
      {"share", "disabled"}};
  write_file(work / "opencode.json", opencode.dump(2));

  dp::PolishHostOptions options;
  options.run_parent = work / "runs";
  auto host = std::make_shared<dp::PolishHost>(std::move(options));
  host->set_runner_environment({agents_bin.string() + ":/usr/local/bin:/usr/bin:/bin",
                                R"({"opencode_model":"loopback/conformance-model"})", false});

  int passed = 0;
  int failed = 0;
  for (const auto& check : checks) {
    const auto asked_before = read_file(work / "model-requests.jsonl").size();
    std::string failure;
    const auto start = std::chrono::steady_clock::now();
    auto request = dp::prepare_polish(host, std::string(kTranscript), {"Remove filler words and fix punctuation."},
                                      {{"Korvel", {{"Karvel", false}}}}, {check.runtime});
    if (!request) {
      failure = "preparation: " + request.error();
    } else if (request->runners.empty()) {
      failure = "no " + check.agent + " in " + agents_bin.string();
    } else {
      // The check's own bound: the real agents' first start may take longer than a polish's budget.
      request->deadline = host->clock().now() + 120s;
      std::promise<std::expected<std::string, std::string>> done;
      auto result = done.get_future();
      auto job = [](dp::PolishRequest r,
                    std::promise<std::expected<std::string, std::string>> p) -> boost::asio::awaitable<void> {
        auto polishing = dp::polish_job(std::move(r));
        p.set_value(co_await std::move(polishing));
      };
      base::async::spawn(base::async::default_runtime().executor(), job(std::move(*request), std::move(done)),
                         "polish_conformance");
      if (result.wait_for(150s) != std::future_status::ready) {
        failure = "the polish did not end";
      } else if (auto text = result.get(); !text) {
        failure = "polish failed: " + text.error();
      } else if (*text != kPolished) {
        failure = "polished text: " + *text;
      }
    }
    const std::string asked = read_file(work / "model-requests.jsonl").substr(asked_before);
    if (failure.empty() && asked.find("meeting moved to friday") == std::string::npos)
      failure = "the model endpoint was never asked";
    if (failure.empty() && fs::directory_iterator(work / "runs") != fs::directory_iterator())
      failure = "a run folder was left";
    if (failure.empty() && !processes_in(work / "runs").empty()) failure = "a process of the run was left";
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    if (failure.empty()) {
      ++passed;
      std::cout << fmt::format("ok    polish {} ({} ms)\n", check.agent, ms.count());
    } else {
      ++failed;
      std::cout << fmt::format("FAIL  polish {}: {}\n", check.agent, failure);
    }
    std::cout.flush();
  }
  std::cout << fmt::format("{} passed, {} failed\n", passed, failed);
  base::async::default_runtime().shutdown();
  return failed == 0 ? 0 : 1;
}
