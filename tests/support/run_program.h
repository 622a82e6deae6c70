// Runs a program as a test sees it: in a chosen folder, with changes to the
// environment, its standard output and error kept.
#pragma once

#include "tests/support/files.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace runner {

struct Result {
    int status = -1; // exit status, or 128 + signal
    std::string out, err;
};

// A program to run: its arguments, folder, environment and output files.
struct Invocation {
    std::vector<std::string> args; // args[0] is the program's path
    std::string cwd;
    std::vector<std::pair<std::string, std::string>> env; // value "\x01": unset
    std::string out_file, err_file;                       // where output goes
};

inline pid_t start(const Invocation& s)
{
    const pid_t pid = fork();
    if (pid == 0) {
        if (!s.cwd.empty() && chdir(s.cwd.c_str()) != 0)
            _exit(126);
        for (const auto& [name, value] : s.env) {
            if (value == "\x01")
                unsetenv(name.c_str());
            else
                setenv(name.c_str(), value.c_str(), 1);
        }
        const int out = open(s.out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int err = open(s.err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(out, 1);
        dup2(err, 2);
        std::vector<char*> argv;
        for (const auto& a : s.args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    return pid;
}

inline int wait_status(pid_t pid)
{
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

inline Result run(const Invocation& s)
{
    Result r;
    r.status = wait_status(start(s));
    r.out = testfiles::slurp(s.out_file);
    r.err = testfiles::slurp(s.err_file);
    return r;
}

// The whole standard output of a shell command.
inline std::string output_of(const std::string& command)
{
    std::string text;
    FILE* p = popen(command.c_str(), "r");
    if (!p)
        return text;
    char buffer[1 << 16];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, p)) > 0)
        text.append(buffer, n);
    pclose(p);
    return text;
}

} // namespace runner
