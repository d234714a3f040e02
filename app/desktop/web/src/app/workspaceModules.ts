// The workspace and every page, piece and settings section it shows, each
// registering itself as it loads; read once an account is signed in.
import "./windowComposition";
import "../workspace/register";
import "../digest/register";
import "../providers/register";
import "../projects/register";
import "../registrations/people";
import "../support/NextUnreadDiscussion";
import "../attachments/register";
import "../registrations/directChats";
import "../groups/register";
import "../groups/GroupPanels";
import "../calls/register";
import "../sessionActivity/register";
import "../updates/register";
import "../factory/register";
import "../account/register";
import "../notifications/register";
import "../turns/register";
// The Digest page loads when first opened, but its stylesheet's sheet, field and note rules serve the other
// pages' dialogs too: read with the workspace, after the rest, as it always came.
import "../digest/digest.css";
