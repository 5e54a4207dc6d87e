/*
 * Stores the authorization before announcing it, even when it is unchanged.
 */
#include "platform/Notifier.h"

void Notifier::setAuthorization(Authorization authorization)
{
    m_authorization = authorization;
    emit authorizationChanged(authorization);
}
