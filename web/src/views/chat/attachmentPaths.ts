/** Attachments shown as pictures (and sent as images to a model that takes them). */
const IMAGE = /\.(png|jpe?g|webp|gif|bmp)$/i;

export function isImagePath(path: string): boolean {
  return IMAGE.test(path);
}
