#pragma once

#include "ControlSocket.hpp"
#include "JobPlist.hpp"

#include <chrono>
#include <map>
#include <optional>
#include <poll.h>
#include <set>
#include <string>
#include <sys/types.h>
#include <vector>

namespace launchd {

// The job supervisor: loads jobs into domains ("system", "gui/UID"), starts them at load, keeps
// KeepAlive jobs running, runs StartInterval jobs every interval, and answers launchctl. One
// per machine; single-threaded.
class Supervisor {
public:
    using Clock = std::chrono::steady_clock;

    Supervisor() = default;
    Supervisor(const Supervisor&) = delete;
    Supervisor& operator=(const Supervisor&) = delete;

    // Loads every job file of /Library/LaunchDaemons into the system domain, as at boot.
    void bootSystemDomain();

    // Serves the control socket until SIGTERM or SIGINT. Returns the exit status.
    int run();

    // One launchctl command line from a caller with the given user id, answered on client. A
    // request that stops a running job (bootout, kickstart -k) is answered when the job has
    // ended, so that the supervisor serves everyone else meanwhile: then nothing is returned and
    // the client is the supervisor's to answer and close.
    std::optional<Reply> handle(const std::vector<std::string>& arguments, uid_t caller,
                                int client);

private:
    struct Job {
        std::string domain;
        std::string plistPath;
        JobSpec spec;
        uid_t user = 0;
        pid_t pid = 0;
        Clock::time_point lastStart{};
        std::optional<Clock::time_point> nextStart;
        int rapidExits = 0;
        int runs = 0;
        std::optional<int> lastExit;
        // While a bootout or kickstart -k waits for the job to end: when SIGKILL follows the
        // SIGTERM, whether the job is then unloaded or started again, and who is waiting.
        std::optional<Clock::time_point> killAt;
        bool unload = false;
        bool restart = false;
        std::vector<int> waitingClients;
    };

    // Answers the stops whose job's process group has ended, or whose deadline has passed.
    void answerEndedGroups();
    Reply bootstrap(const std::string& domain, const std::vector<std::string>& paths, uid_t caller);
    std::optional<Reply> bootout(const std::vector<std::string>& arguments, uid_t caller,
                                 int client);
    Reply print(const std::string& target);
    Reply setDisabled(const std::string& target, bool disabled, uid_t caller);
    std::optional<Reply> kickstart(const std::vector<std::string>& arguments, uid_t caller,
                                   int client);
    Reply list();

    Job* find(const std::string& domain, const std::string& label);
    std::optional<std::string> load(const std::string& domain, const std::string& path);
    void start(Job& job);
    // Sends the job SIGTERM (once) and notes when SIGKILL follows; client waits for its end.
    void beginStop(Job& job, int client);
    // SIGKILL to the jobs whose grace period is over.
    void killOverdue();
    // The job has ended: what its stop asked for is done and its waiting clients answered.
    // Returns whether the job is to be unloaded.
    bool exited(Job& job, int waitStatus);
    void reapChildren();
    void runDueJobs();
    // Until the next job start or overdue SIGKILL; -1 for none.
    int millisecondsToNextStart() const;

    // A client of the control socket whose request line has not come in whole yet.
    struct Client {
        int fd;
        uid_t uid;
        std::string buffer;
        Clock::time_point deadline;
    };
    // Binds the control socket (0666) and listens; -1 when it cannot.
    static int listenOnControlSocket();
    // Takes the connections waiting on listener, at most perUserClients at a time of a user
    // other than root.
    void acceptClients(int listener);
    // Reads what the clients with ready descriptors sent and answers every complete line; true
    // when one was answered. ready holds one poll result per client, in order.
    bool readClients(const std::vector<pollfd>& ready);
    // Answers the client's line; false when the answer waits for a job to end (the client is
    // then the job's to answer and close).
    bool answer(Client& client);
    // Closes the clients that are out of time, and forgets those closed or handed to a job.
    void dropFinishedClients();
    // Until the next job start, overdue SIGKILL or client deadline; -1 for none.
    int pollTimeout() const;

    std::map<std::string, Job> jobs_; // key: domain + "/" + label
    // A stopped job's answer, held until nothing of its process group is left (or the deadline).
    struct Ending {
        pid_t group;
        Reply reply;
        std::vector<int> clients;
        Clock::time_point deadline;
    };
    std::vector<Ending> endings_;
    std::set<std::string> disabled_; // domain + "/" + label
    // Read side by side: one that connects and says nothing holds up nobody else, and is
    // dropped after requestLimit.
    std::vector<Client> clients_;
};

} // namespace launchd
