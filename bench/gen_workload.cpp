// Generates a benchmark workload: a configuration repository with n config
// files over n/20 applications, a user configuration pointing at it, and a
// manifest of every (source, destination) pair for the floor programs.
//
//   gen_workload <copy|template|symlink|tree> <n> <out-dir>
//
// Layout under out-dir:
//   repo/apps/appNNNN/app.yaml        one application per 20 files
//   repo/profiles/bench.yaml          every application
//   repo/machines/bench.yaml          profile bench
//   config/vessin/config.yaml         repo path + machine (XDG_CONFIG_HOME=out-dir/config)
//   manifest.tsv                      "<absolute src>\t<dst relative to HOME>" per file
//   ansible/playbook.yml              the same job for the copy or template module
//
// Sources: "copy" and "template" items read files/fNN.conf[.tmpl]; "tree" is
// one copy item per application over files/tree (two directory levels);
// "symlink" sources sit at .config/appNNNN/fNN.conf inside the application
// directory, so that the application directories double as packages of a
// one-link-per-file linker. Every destination is ~/.config/appNNNN/….
// Sizes are mostly 200 B to 4 KiB, one file in a hundred 64 KiB; the content is
// deterministic so that repeated runs are comparable.
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace {

constexpr int kFilesPerApp = 20;
constexpr std::size_t kBigSize = 64 * 1024;

[[noreturn]] void die(const std::string& msg) {
  std::fprintf(stderr, "gen_workload: %s\n", msg.c_str());
  std::exit(2);
}

void mkdirs(const std::string& path) {
  std::string cur;
  std::size_t pos = 0;
  while (pos != std::string::npos) {
    pos = path.find('/', pos + 1);
    cur = path.substr(0, pos);
    if (::mkdir(cur.c_str(), 0755) != 0 && errno != EEXIST) die("mkdir " + cur);
  }
}

void writeFile(const std::string& path, const std::string& text) {
  mkdirs(path.substr(0, path.rfind('/')));
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  if (!out) die("write " + path);
}

// splitmix64: a tiny deterministic generator, so that sizes and text repeat.
uint64_t mix(uint64_t x) {
  x += 0x9e3779b97f4a7c15ULL;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

std::size_t fileSize(int index) {
  if (index % 100 == 99) return kBigSize;
  return 200 + mix(static_cast<uint64_t>(index)) % (4096 - 200 + 1);
}

const char* const kWords[] = {"color", "font",  "path",  "cache",   "theme",  "indent",
                              "shell", "pager", "alias", "history", "prompt", "editor"};

// Config-like lines ("key_12 = value …") up to size bytes. With actions set,
// a few lines carry template fields in the program's syntax or in Jinja's.
std::string body(int index, std::size_t size, int actions, bool jinja) {
  static const char* const kFields[] = {"user", "editor", "theme", "app"};
  std::string out;
  uint64_t r = static_cast<uint64_t>(index) * 7919;
  int line = 0;
  while (out.size() < size) {
    r = mix(r);
    std::string text = std::string(kWords[r % 12]) + "_" + std::to_string(line) + " = ";
    if (line % 7 == 3 && line / 7 < actions) {
      const char* field = kFields[(line / 7) % 4];
      text += jinja ? std::string("{{ ") + field + " }}" : std::string("{{ .") + field + " }}";
    } else {
      text += kWords[(r >> 8) % 12];
      text += "/" + std::to_string(r % 100000);
    }
    out += text + "\n";
    line++;
  }
  if (actions == 0) out.resize(size);
  return out;
}

struct Workload {
  std::string Variant;
  int N = 0;
  std::string Out;
  std::string Repo;
  std::vector<std::string> Apps;
  std::string Manifest;
  std::string AnsibleTasks;
};

std::string appName(int a) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "app%04d", a);
  return buf;
}

std::string fileName(int i) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "f%02d.conf", i);
  return buf;
}

std::string appVars(const std::string& app) {
  return "vars:\n    user: bench-user\n    editor: vim\n    theme: dark\n    app: " + app + "\n";
}

void addManifest(Workload& w, const std::string& src, const std::string& dst) {
  w.Manifest += src + "\t" + dst + "\n";
}

// The items of one application; files are numbered across the repository.
std::string fileItems(Workload& w, const std::string& app, int first, int count) {
  std::string dir = w.Repo + "/apps/" + app;
  std::string items;
  for (int i = 0; i < count; i++) {
    int index = first + i;
    std::string name = fileName(i);
    std::string dst = ".config/" + app + "/" + name;
    std::size_t size = fileSize(index);
    if (w.Variant == "symlink") {
      std::string rel = ".config/" + app + "/" + name;
      writeFile(dir + "/" + rel, body(index, size, 0, false));
      items += "    - strategy: symlink\n      src: " + rel + "\n      dst: ~/" + dst + "\n";
      addManifest(w, dir + "/" + rel, dst);
    } else if (w.Variant == "template") {
      std::string rel = "files/" + name + ".tmpl";
      writeFile(dir + "/" + rel, body(index, size, 4, false));
      writeFile(w.Out + "/ansible/templates/" + app + "/" + name + ".j2",
                body(index, size, 4, true));
      items += "    - strategy: template\n      src: " + rel + "\n      dst: ~/" + dst + "\n";
      addManifest(w, dir + "/" + rel, dst);
    } else {
      std::string rel = "files/" + name;
      writeFile(dir + "/" + rel, body(index, size, 0, false));
      items += "    - strategy: copy\n      src: " + rel + "\n      dst: ~/" + dst + "\n";
      addManifest(w, dir + "/" + rel, dst);
    }
  }
  return items;
}

// One copy item over files/tree: half the files at its top, half in sub/.
std::string treeItem(Workload& w, const std::string& app, int first, int count) {
  std::string dir = w.Repo + "/apps/" + app;
  for (int i = 0; i < count; i++) {
    std::string rel = (i < count / 2 ? "" : "sub/") + fileName(i);
    writeFile(dir + "/files/tree/" + rel, body(first + i, fileSize(first + i), 0, false));
    addManifest(w, dir + "/files/tree/" + rel, ".config/" + app + "/" + rel);
  }
  return "    - strategy: copy\n      src: files/tree\n      dst: ~/.config/" + app + "\n";
}

void writeApp(Workload& w, int a, int first, int count) {
  std::string app = appName(a);
  std::string items =
      w.Variant == "tree" ? treeItem(w, app, first, count) : fileItems(w, app, first, count);
  std::string doc = "name: " + app + "\n";
  if (w.Variant == "template") doc += appVars(app);
  doc += "configs:\n" + items;
  writeFile(w.Repo + "/apps/" + app + "/app.yaml", doc);
  w.Apps.push_back(app);
}

void writeRepoDocs(const Workload& w) {
  std::string profile = "description: generated benchmark profile\napplications:\n";
  for (const auto& app : w.Apps)
    profile += "    - " + app + "\n";
  writeFile(w.Repo + "/profiles/bench.yaml", profile);
  writeFile(w.Repo + "/machines/bench.yaml", "profile: bench\n");
  writeFile(w.Out + "/config/vessin/config.yaml",
            "repo:\n    path: " + w.Repo + "\nmachine: bench\n");
  writeFile(w.Out + "/manifest.tsv", w.Manifest);
}

// The same job for the peer's copy or template module: one task creating the
// parent directories, one loop task over every file, run against localhost.
void writeAnsible(const Workload& w) {
  if (w.Variant != "copy" && w.Variant != "template") return;
  bool tmpl = w.Variant == "template";
  std::string items;
  std::string dirs;
  std::string lastDir;
  std::size_t start = 0;
  while (start < w.Manifest.size()) {
    std::size_t tab = w.Manifest.find('\t', start);
    std::size_t end = w.Manifest.find('\n', tab);
    std::string src = w.Manifest.substr(start, tab - start);
    std::string dst = w.Manifest.substr(tab + 1, end - tab - 1);
    std::string dir = dst.substr(0, dst.rfind('/'));
    std::string app = dir.substr(dir.rfind('/') + 1);
    if (dir != lastDir) dirs += "        - '" + dir + "'\n";
    lastDir = dir;
    if (tmpl)
      src = w.Out + "/ansible/templates/" + app + "/" + dst.substr(dst.rfind('/') + 1) + ".j2";
    items += "        - {src: '" + src + "', dst: '" + dst + "', app: '" + app + "'}\n";
    start = end + 1;
  }
  std::string home = "\"{{ lookup('env', 'HOME') }}/";
  std::string playbook =
      "- hosts: localhost\n  connection: local\n  gather_facts: false\n  tasks:\n"
      "    - name: parent directories\n      file:\n        path: " +
      home +
      "{{ item }}\"\n"
      "        state: directory\n      loop:\n" +
      dirs + "    - name: files\n      " + (tmpl ? "template" : "copy") +
      ":\n"
      "        src: '{{ item.src }}'\n        dest: " +
      home +
      "{{ item.dst }}\"\n"
      "        mode: '0644'\n";
  if (tmpl) {
    playbook +=
        "      vars:\n        user: bench-user\n        editor: vim\n"
        "        theme: dark\n        app: '{{ item.app }}'\n";
  }
  playbook += "      loop:\n" + items;
  writeFile(w.Out + "/ansible/playbook.yml", playbook);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) die("usage: gen_workload <copy|template|symlink|tree> <n> <out-dir>");
  Workload w;
  w.Variant = argv[1];
  w.N = std::atoi(argv[2]);
  w.Out = argv[3];
  if (w.Variant != "copy" && w.Variant != "template" && w.Variant != "symlink" &&
      w.Variant != "tree") {
    die("unknown variant " + w.Variant);
  }
  if (w.N < kFilesPerApp || w.Out.empty() || w.Out[0] != '/') {
    die("n must be at least 20 and out-dir absolute");
  }
  w.Repo = w.Out + "/repo";
  int apps = w.N / kFilesPerApp;
  for (int a = 0; a < apps; a++) {
    int first = a * kFilesPerApp;
    int count = a == apps - 1 ? w.N - first : kFilesPerApp;
    writeApp(w, a + 1, first, count);
  }
  writeRepoDocs(w);
  writeAnsible(w);
  return 0;
}
