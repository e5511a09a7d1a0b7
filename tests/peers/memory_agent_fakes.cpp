#include "peers/memory_agent_fakes.hpp"

#include <fstream>
#include <sstream>

#include "peers/agent_script.hpp"

namespace peers {

namespace {

std::optional<std::string> slurp(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::vector<std::string> split_nul(const std::string& text) {
  std::vector<std::string> out;
  std::string::size_type start = 0;
  while (start < text.size()) {
    auto end = text.find('\0', start);
    if (end == std::string::npos) end = text.size();
    out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

}  // namespace

std::filesystem::path MemoryAgentFakes::add(std::string_view name, std::string_view lines) {
  const std::string rec = record_dir(name).string();
  const std::string starts = (records_.path() / "starts").string();
  std::string body = "REC=" + shell_quote(rec) + "\nmkdir -p \"$REC\"\n" + "echo " + shell_quote(std::string(name)) +
                     " >> " + shell_quote(starts) + "\n" +
                     "printf '%s\\0' \"$@\" > \"$REC/args\"\nenv -0 > \"$REC/env\"\npwd > \"$REC/cwd\"\n" +
                     std::string(lines) + "\nexit 0\n";
  return write_agent_script(bin_.path(), name, body);
}

bool MemoryAgentFakes::ran(std::string_view name) const {
  return std::filesystem::exists(record_dir(name) / "args");
}

std::vector<std::string> MemoryAgentFakes::args(std::string_view name) const {
  auto text = slurp(record_dir(name) / "args");
  return text ? split_nul(*text) : std::vector<std::string>{};
}

std::map<std::string, std::string> MemoryAgentFakes::env(std::string_view name) const {
  std::map<std::string, std::string> out;
  auto text = slurp(record_dir(name) / "env");
  if (!text) return out;
  for (const auto& entry : split_nul(*text)) {
    auto eq = entry.find('=');
    if (eq != std::string::npos) out[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  return out;
}

std::string MemoryAgentFakes::cwd(std::string_view name) const {
  auto text = slurp(record_dir(name) / "cwd").value_or("");
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

std::optional<std::string> MemoryAgentFakes::file(std::string_view name, std::string_view file) const {
  return slurp(record_dir(name) / std::string(file));
}

std::vector<std::string> MemoryAgentFakes::starts() const {
  std::vector<std::string> out;
  std::istringstream in(slurp(records_.path() / "starts").value_or(""));
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

}  // namespace peers
