// The media section of the message menu.
import { registerMessageMenuSection } from "../window/menuSections";
import { MediaMenuSection } from "./MediaMenuSection";

registerMessageMenuSection("media", MediaMenuSection);
