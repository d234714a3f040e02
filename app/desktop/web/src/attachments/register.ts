// The media section of the message menu.
import { registerMessageMenuSection } from "../messageActions/menuSections";
import { MediaMenuSection } from "./MediaMenuSection";

registerMessageMenuSection("media", MediaMenuSection);
