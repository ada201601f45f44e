// Reading the messages of the sent-mail stores Linux clients keep as items.
#pragma once

#include <functional>
#include <string_view>
#include <vector>

#include "common/source_item.h"
#include "core/environment.h"
#include "ingest/mail/client_stores.h"

namespace qnl {

// Called with each item read; false stops the reading.
using MailItemHandler = std::function<bool(SourceItem&& item)>;

// Reads the stores in order: an mbox a message at a time, a Maildir folder's cur/ and new/
// files (not the ones flagged draft or trashed, nor names beginning with "."), each message
// as mail_item_from_message builds it. A store with identities leaves out the messages whose
// From address is none of them. A message whose Message-ID was read already is read once.
// Item ids are "<store>#<Message-ID>", else "<store>#<number in the mbox>" or "<store>#<Maildir
// name without flags>"; files that cannot be read and messages over MAIL_FILE_MAX_BYTES are
// passed over.
void read_client_mail(const std::vector<SentStore>& stores, const MailItemHandler& on_item,
                      const Environment& env = system_environment());

// The flags of a Maildir file name: the letters after its ":2," (or "!2,"), empty without.
std::string_view maildir_flags(std::string_view file_name);

}  // namespace qnl
