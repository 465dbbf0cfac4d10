// Checks that every C++ block of the given Markdown files is a copy of the
// example it names, so that what the documents show is what CI compiles and
// runs.
//
// A block is checked when the line right before its opening fence is
//   <!-- example: PATH -->          the whole file, or
//   <!-- example: PATH#REGION -->   the lines between "[guide-begin REGION]"
//                                   and "[guide-end REGION]" in PATH.
// Paths are relative to the source tree. Lines holding region markers are
// never part of a quote. A ```cpp block without a marker is an error.
#include <cstdio>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace {

using lines = std::vector<std::string>;

std::optional<lines> read_lines(const std::string& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  lines out;
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

bool is_marker_line(const std::string& line) {
  return line.find("[guide-begin ") != std::string::npos ||
         line.find("[guide-end ") != std::string::npos;
}

// The quoted lines of `file`: all of it, or one region; nullopt if the
// region is missing or never ends.
std::optional<lines> quoted(const lines& file, const std::string& region) {
  lines out;
  bool inside = region.empty();
  bool found = region.empty();
  for (const std::string& line : file) {
    if (!region.empty() && line.find("[guide-begin " + region + "]") != std::string::npos) {
      inside = found = true;
      continue;
    }
    if (!region.empty() && line.find("[guide-end " + region + "]") != std::string::npos) {
      if (!inside) return std::nullopt;
      return out;
    }
    if (inside && !is_marker_line(line)) out.push_back(line);
  }
  if (!found || !region.empty()) return std::nullopt;
  return out;
}

// Returns the number of faults found in `doc`.
int check_document(const std::string& root, const std::string& doc) {
  std::optional<lines> text = read_lines(root + "/" + doc);
  if (!text) {
    fprintf(stderr, "%s: cannot read\n", doc.c_str());
    return 1;
  }
  const std::string open = "<!-- example: ", close = " -->";
  int faults = 0;
  for (size_t i = 0; i < text->size(); ++i) {
    const std::string& fence = (*text)[i];
    if (fence.rfind("```", 0) != 0) continue;
    size_t end = i + 1;  // the closing fence
    while (end < text->size() && (*text)[end].rfind("```", 0) != 0) ++end;
    lines block((*text).begin() + (long)i + 1, (*text).begin() + (long)std::min(end, text->size()));
    const std::string marker = i > 0 ? (*text)[i - 1] : "";
    const bool has_marker =
        marker.rfind(open, 0) == 0 && marker.size() > open.size() + close.size() &&
        marker.compare(marker.size() - close.size(), close.size(), close) == 0;
    const size_t at = i + 1;  // line number of the fence
    i = end;                  // resume after the closing fence
    if (!has_marker) {
      if (fence == "```cpp") {
        fprintf(stderr, "%s:%zu: a C++ block without an example marker\n", doc.c_str(), at);
        ++faults;
      }
      continue;
    }
    std::string target = marker.substr(open.size(), marker.size() - open.size() - close.size());
    std::string path = target, region;
    if (size_t hash = target.find('#'); hash != std::string::npos) {
      path = target.substr(0, hash);
      region = target.substr(hash + 1);
    }
    std::optional<lines> source = read_lines(root + "/" + path);
    std::optional<lines> expected = source ? quoted(*source, region) : std::nullopt;
    if (!expected) {
      fprintf(stderr, "%s:%zu: %s: no such %s\n", doc.c_str(), at, target.c_str(),
              source ? "region" : "file");
      ++faults;
      continue;
    }
    if (block == *expected) continue;
    size_t k = 0;
    while (k < block.size() && k < expected->size() && block[k] == (*expected)[k]) ++k;
    fprintf(stderr,
            "%s:%zu: the block differs from %s at its line %zu:\n"
            "  document: %s\n  example:  %s\n",
            doc.c_str(), at, target.c_str(), k + 1,
            k < block.size() ? block[k].c_str() : "(block ends)",
            k < expected->size() ? (*expected)[k].c_str() : "(example ends)");
    ++faults;
  }
  return faults;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: %s SOURCE_DIR DOCUMENT...\n", argv[0]);
    return 2;
  }
  int faults = 0;
  for (int i = 2; i < argc; ++i) faults += check_document(argv[1], argv[i]);
  if (faults == 0) printf("every example block matches its file\n");
  return faults == 0 ? 0 : 1;
}
