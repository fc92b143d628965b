// A private host directory for a test machine's drive C:, made with the
// fixture and removed with it, whatever a test left in it (read-only files,
// a directory without permissions), and the host-side file helpers tests
// plant and read files with.
#pragma once
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>

namespace test_support {

class HostDir {
protected:
    explicit HostDir(const std::string& prefix) {
        std::string pattern = "/tmp/" + prefix + "-XXXXXX";
        if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("cannot make " + pattern);
        root_ = pattern;
    }
    ~HostDir() {
        std::error_code ec;
        std::filesystem::permissions(root_, std::filesystem::perms::owner_all, ec);
        std::filesystem::remove_all(root_, ec);
    }
    HostDir(const HostDir&) = delete;
    HostDir& operator=(const HostDir&) = delete;

    std::filesystem::path host(const std::string& name) const { return root_ / name; }
    void putFile(const std::string& name, const std::string& bytes) const {
        std::ofstream(host(name), std::ios::binary) << bytes;
    }
    std::string fileBytes(const std::string& name) const {
        std::ifstream in(host(name), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    bool hostExists(const std::string& name) const { return std::filesystem::exists(host(name)); }

    std::filesystem::path root_;
};

}  // namespace test_support
