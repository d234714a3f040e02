// Where the media window finds what the main window asked it to show: apart from the window's view, so the
// main window hands a request over without reading the viewer.
export const mediaRequestKey = (id: string) => `tamsu:attachment-media:${id}`;
