#pragma once

#include "daemon/interfaceconfig.h"

#include <QObject>

// Not abstract on purpose: a platform class that forgets an override stops the process loudly.
class IPUtils : public QObject {
public:
    explicit IPUtils(QObject* parent)
        : QObject(parent)
    {
    }
    ~IPUtils() override = default;

    virtual bool addInterfaceIPs(const InterfaceConfig& config);
    virtual bool setMTUAndUp(const InterfaceConfig& config);
};
