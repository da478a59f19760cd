// The monogram of the product name's two words.
export function BrandMark() {
  return (
    <span className="brand-mark" aria-hidden="true">
      VR
    </span>
  );
}
