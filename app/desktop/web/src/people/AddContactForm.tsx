// The "Add contact" form: search by Tamsu ID, preview, send a request.
import { useMemo, useState } from "react";
import type { ContactsStore } from "./contactsStore";
import {
  canSend,
  emptyAddContact,
  previewBadge,
  previewName,
  runSearch,
  runSend,
  statusLine,
  submitLabel,
  withContacts,
} from "./addContact";
import { formatTamsuId } from "./tamsuId";
import { useStore } from "../shared/store";

const NO_CONTACTS: readonly { accountId: string }[] = [];

export function AddContactForm({
  store,
  ownAccountId,
  page = false,
}: {
  store: ContactsStore | null;
  ownAccountId: string | null;
  page?: boolean;
}) {
  const [input, setInput] = useState("");
  const [form, setState] = useState(emptyAddContact);
  // An accepted request turns the previewed person into a contact while the form is open.
  const contacts = useStore(store, (s) => s.contacts) ?? NO_CONTACTS;
  const state = useMemo(() => withContacts(form, new Set(contacts.map((c) => c.accountId))), [form, contacts]);
  const submit = async () => {
    if (state.preview) {
      if (!canSend(state) || !store) return;
      setState({ ...state, sending: true });
      setState(await runSend(state, ownAccountId, (id) => store.sendRequest(id)));
      return;
    }
    setState({ ...state, searching: true });
    setState(await runSearch(state, input, !!store && !!ownAccountId, (id) => store!.lookupProfile(id), page));
  };
  const preview = state.preview;
  const badge = preview ? previewBadge(preview, page) : null;
  return (
    <form
      className="tamsu-add-contact"
      aria-label="Add contact"
      onSubmit={(e) => {
        e.preventDefault();
        void submit();
      }}
    >
      <input
        aria-label="Tamsu ID"
        placeholder="Tamsu ID, e.g. @482731906"
        value={input}
        onChange={(e) => {
          setInput(e.target.value);
          setState({ ...emptyAddContact(), asked: state.asked });
        }}
      />
      {preview && (
        <div className="tamsu-contact-preview">
          <strong>{previewName(preview)}</strong>
          <span>{formatTamsuId(preview.tamsuId) ?? "Tamsu ID unavailable"}</span>
          {badge && <span className="tamsu-badge-text">{badge}</span>}
        </div>
      )}
      <button type="submit" disabled={state.searching || state.sending || (!!preview && !canSend(state))}>
        {submitLabel(state)}
      </button>
      <p role="status">{statusLine(state)}</p>
    </form>
  );
}
