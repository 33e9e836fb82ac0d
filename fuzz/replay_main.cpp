// Runs a fuzz target over files, for builds without libFuzzer: every file named, and every
// file in every folder named, is handed to the target once. The regression cases and seed
// corpora run this way under ctest in every preset.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

namespace fs = std::filesystem;

static void replay_file(const fs::path &p) {
    std::ifstream f(p, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    (void)LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size());
}

int main(int argc, char **argv) {
    int count = 0;
    for (int i = 1; i < argc; i++) {
        const fs::path p(argv[i]);
        if (fs::is_directory(p)) {
            for (const fs::directory_entry &e : fs::recursive_directory_iterator(p)) {
                if (e.is_regular_file() && e.path().filename() != "README.md") {
                    replay_file(e.path());
                    count++;
                }
            }
        } else if (fs::is_regular_file(p)) {
            replay_file(p);
            count++;
        } else {
            std::fprintf(stderr, "no such file or folder: %s\n", argv[i]);
            return 2;
        }
    }
    std::printf("%d inputs ran\n", count);
    return 0;
}
