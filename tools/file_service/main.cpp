// brevindal_file_service: our own file service on loopback (see README.md).
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <memory>
#include <thread>
#include <vector>

#include "HttpServer.h"
#include "Options.h"
#include "Server.h"

int main(int argc, char** argv) {
    file_service::Options options;
    std::string error;
    bool help = false;
    if (!file_service::parse_options(argc, argv, options, error, help)) {
        std::fprintf(stderr, "brevindal_file_service: %s\n%s", error.c_str(),
                     file_service::usage_text().c_str());
        return 2;
    }
    if (help) {
        std::printf("%s", file_service::usage_text().c_str());
        return 0;
    }

    // Stop signals are taken by sigwait below; every thread started later inherits the mask.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGTERM);
    sigaddset(&stop_signals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
    std::signal(SIGPIPE, SIG_IGN);

    file_service::Service service(options);
    if (!service.init(error)) {
        std::fprintf(stderr, "brevindal_file_service: %s\n", error.c_str());
        return 1;
    }

    std::vector<std::unique_ptr<file_service::HttpServer>> servers;
    std::vector<int> bound_ports;
    for (int port : options.ports) {
        auto server = std::make_unique<file_service::HttpServer>();
        service.install(*server);
        int bound = port;
        if (port == 0) {
            bound = server->bind_to_any_port(options.listen);
        } else if (!server->bind_to_port(options.listen, port)) {
            bound = -1;
        }
        if (bound <= 0) {
            std::fprintf(stderr, "brevindal_file_service: cannot listen on %s:%d\n", options.listen.c_str(),
                         port);
            return 1;
        }
        bound_ports.push_back(bound);
        servers.push_back(std::move(server));
    }

    std::vector<std::thread> threads;
    // One flag per listening thread: set once its server has stopped listening (or never could).
    std::vector<std::unique_ptr<std::atomic<bool>>> ended;
    for (auto& server : servers) {
        ended.push_back(std::make_unique<std::atomic<bool>>(false));
        threads.emplace_back([s = server.get(), done = ended.back().get()] {
            s->listen_after_bind();
            *done = true;
        });
    }
    for (int port : bound_ports) std::printf("listening on %s:%d\n", options.listen.c_str(), port);
    std::fflush(stdout);

    // A test that crashes or is killed must not leave its service holding (fixed) ports.
    std::atomic<bool> stopping{false};
    std::thread parent_watch;
    if (options.parent_pid > 0) {
        parent_watch = std::thread([&stopping, parent = static_cast<pid_t>(options.parent_pid)] {
            while (!stopping) {
                if (getppid() != parent) {
                    kill(getpid(), SIGTERM);
                    return;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
            }
        });
    }

    int signal_number = 0;
    sigwait(&stop_signals, &signal_number);
    stopping = true;
    if (parent_watch.joinable()) parent_watch.join();
    // A stop that comes before a server has begun to listen is ignored by the HTTP library, and
    // that server would then wait in accept for ever. Each server is stopped once it runs, and
    // the threads are joined only after all of them have ended.
    std::vector<bool> stopped(servers.size(), false);
    for (;;) {
        bool all_ended = true;
        for (std::size_t i = 0; i < servers.size(); ++i) {
            if (*ended[i]) continue;
            all_ended = false;
            if (!stopped[i] && servers[i]->is_running()) {
                servers[i]->stop();
                stopped[i] = true;
            }
        }
        if (all_ended) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    for (auto& t : threads) t.join();
    return 0;
}
