/*
 * Supplies the steps the plugins' commands share: a job is posted to a worker thread, its result
 * becomes a reply, and that reply resolves or rejects the page's promise. The file helpers report
 * failures as text or an errno, which fits the error side of a reply.
 */
#include "plugin_support.hpp"

#include <unistd.h>

#include <boost/asio/post.hpp>

#include <cerrno>
#include <fstream>
#include <iterator>

namespace webview::plugins {

void answer(Responder& responder, const Reply& reply) {
    // Texts from disk or a peer need not be UTF-8; they must not stop the reply.
    if (reply) return responder.resolve(reply->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    responder.reject_text(reply.error());
}

shared_lib::async::RuntimeHandle workers_or_own(shared_lib::async::RuntimeHandle workers) {
    // The fallback runtime has a single thread, so jobs posted to it run one after another.
    return workers ? std::move(workers) : shared_lib::async::Runtime::create(1);
}

void run_blocking(const shared_lib::async::RuntimeHandle& workers, Responder responder, std::function<Reply()> work) {
    // The job owns the responder and the work, so the caller may return at once; it is mutable
    // because answer takes the responder by non-const reference.
    boost::asio::post(workers->executor(), [responder = std::move(responder), work = std::move(work)]() mutable {
        answer(responder, work());
    });
}

std::string io_error(std::string_view what, const std::filesystem::path& path, int err) {
    return fmt::format("failed to {} {}: {}", what, path.string(), std::generic_category().message(err));
}

std::expected<std::string, std::string> read_whole_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return failure(io_error("open", path, errno));
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return failure(io_error("read", path, errno));
    return bytes;
}

int write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const auto n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errno;
        // A write may take only part: if 4 of 10 bytes went out, the next round starts at the
        // fifth.
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return 0;
}

const shared_lib::json::RecordSpec<RidArgs>& json_record(std::type_identity<RidArgs>) {
    static const shared_lib::json::RecordSpec<RidArgs> spec{"RidArgs", {shared_lib::json::field<&RidArgs::rid>("rid")}};
    return spec;
}

}  // namespace webview::plugins
