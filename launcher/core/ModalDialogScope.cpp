/*
 * A scope saves the flag's previous value and restores it on destruction, so nested scopes unwind
 * in order.
 */
#include "launcher/core/ModalDialogScope.h"

namespace {
bool g_modalDialogRunning = false;
}

ModalDialogScope::ModalDialogScope() : m_previous(g_modalDialogRunning)
{
    g_modalDialogRunning = true;
}

ModalDialogScope::~ModalDialogScope()
{
    g_modalDialogRunning = m_previous;
}

bool ModalDialogScope::IsActive()
{
    return g_modalDialogRunning;
}
