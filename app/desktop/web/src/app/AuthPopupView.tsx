// The sign-in window opened with `authPopup=1`: the standalone dialog for
// the provider and mode named in the page's query.
import "./windowComposition";
import { popupDialogProps, ProviderSignInDialog } from "../providers/ProviderSignInDialog";

export function AuthPopupView({ search }: { search: string }) {
  const props = popupDialogProps(search);
  return (
    <div className="tamsu-app app-auth-popup" data-view="auth-popup">
      <ProviderSignInDialog {...props} embedded={false} />
    </div>
  );
}
