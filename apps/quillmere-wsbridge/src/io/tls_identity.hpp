#pragma once

// The certificate and key the listener serves wss:// with (--tls-cert,
// --tls-key), read from PEM files at start-up and again on SIGHUP.

#include "config/config.hpp"
#include "base/error.hpp"

#include <boost/asio/ssl/context.hpp>

#include <memory>
#include <mutex>

namespace wsbridge {

class TlsIdentity {
public:
    // Reads the pair; fails naming the file that cannot be read or used, or
    // the key that does not match the certificate.
    static Result<std::unique_ptr<TlsIdentity>> load(const TlsFiles& files);

    // Reads the pair again. New connections get it; open ones keep the one
    // they were served. On failure the previous pair stays in use.
    Result<void> reload();

    // The pair to serve the next connection with.
    std::shared_ptr<boost::asio::ssl::context> current() const;

    const TlsFiles& files() const { return files_; }

private:
    TlsIdentity(TlsFiles files, std::shared_ptr<boost::asio::ssl::context> context);

    TlsFiles files_;
    mutable std::mutex mutex_;  // taken once per accepted connection and on reload
    std::shared_ptr<boost::asio::ssl::context> current_;
};

}  // namespace wsbridge
