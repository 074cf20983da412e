#pragma once

#include <QString>

// Puts this test process into a cgroup of its own whose pids limit is reached: while the object lives, no new
// thread or process can be started (pthread_create fails with EAGAIN). Needs the pids controller and the right
// to make cgroups (root); active() tells whether the limit holds, why() why not.
class PidsLimit
{
public:
    PidsLimit();
    ~PidsLimit();
    PidsLimit(const PidsLimit &) = delete;
    PidsLimit &operator=(const PidsLimit &) = delete;

    bool active() const { return m_active; }
    QString why() const { return m_why; }

private:
    bool enter(const QString &parent);

    QString m_parent; // the cgroup this process came from, which it goes back to
    QString m_group;
    bool m_active = false;
    QString m_why;
};
