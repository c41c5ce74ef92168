#pragma once
// Runs one of UHD's own programs as a child process against the built module,
// the way a user would: UHD_MODULE_PATH names the build's module folder, the
// rest of the environment is inherited, and both output streams are captured.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

namespace vozodud_test {

struct ProgramResult
{
    // The exit status, or -1 when the program was killed or did not start.
    int exitCode = -1;
    bool timedOut = false;
    // Standard output and standard error, interleaved as written.
    std::string output;
};

struct ProgramRun
{
    std::string program;
    std::vector<std::string> arguments;
    // Added to (or replacing in) the inherited environment.
    std::map<std::string, std::string> environment;
    std::chrono::seconds timeLimit{60};
};

// The module folder the build made, as CMake passed it to the test.
inline std::string builtModuleDir()
{
#ifdef VOZODUD_MODULE_DIR
    return VOZODUD_MODULE_DIR;
#else
    const char* dir = std::getenv("VOZODUD_MODULE_DIR");
    return dir ? dir : "";
#endif
}

inline ProgramResult runProgram(const ProgramRun& run)
{
    ProgramResult result;
    int pipeEnds[2];
    if (pipe2(pipeEnds, O_CLOEXEC) != 0)
        return result;

    std::map<std::string, std::string> environment = run.environment;
    if (!environment.count("UHD_MODULE_PATH"))
        environment["UHD_MODULE_PATH"] = builtModuleDir();

    // Everything the child needs is built before fork: only async-signal-safe
    // calls may run between fork and exec.
    std::vector<std::string> envStrings;
    for (char** entry = environ; *entry; ++entry) {
        const std::string text(*entry);
        if (!environment.count(text.substr(0, text.find('='))))
            envStrings.push_back(text);
    }
    for (const auto& [name, value] : environment)
        envStrings.push_back(name + "=" + value);
    std::vector<char*> envp;
    for (auto& text : envStrings)
        envp.push_back(text.data());
    envp.push_back(nullptr);
    std::vector<std::string> argStrings{run.program};
    argStrings.insert(argStrings.end(), run.arguments.begin(), run.arguments.end());
    std::vector<char*> argv;
    for (auto& text : argStrings)
        argv.push_back(text.data());
    argv.push_back(nullptr);

    const pid_t child = fork();
    if (child < 0) {
        close(pipeEnds[0]);
        close(pipeEnds[1]);
        return result;
    }
    if (child == 0) {
        dup2(pipeEnds[1], STDOUT_FILENO);
        dup2(pipeEnds[1], STDERR_FILENO);
        setpgid(0, 0);
        execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    close(pipeEnds[1]);

    const auto deadline = std::chrono::steady_clock::now() + run.timeLimit;
    char buffer[4096];
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            result.timedOut = true;
            kill(-child, SIGKILL);
            kill(child, SIGKILL);
            break;
        }
        pollfd readable{pipeEnds[0], POLLIN, 0};
        const int ready = poll(&readable, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            continue;
        const ssize_t got = read(pipeEnds[0], buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        result.output.append(buffer, static_cast<size_t>(got));
    }
    close(pipeEnds[0]);

    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (!result.timedOut && WIFEXITED(status))
        result.exitCode = WEXITSTATUS(status);
    return result;
}

} // namespace vozodud_test
