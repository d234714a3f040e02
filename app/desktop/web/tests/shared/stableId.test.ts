import { describe, expect, it } from "vitest";
import { isUuid, stableOperationId } from "../../src/shared/stableId";

describe("stableOperationId", () => {
  it("gives the known id of a key and the same id every time", () => {
    expect(stableOperationId("abc")).toBe("b85f266a-c377-5e38-93ff-61686ed4cca6");
    expect(stableOperationId("send:group:1")).toBe(stableOperationId("send:group:1"));
    expect(stableOperationId("send:group:1")).not.toBe(stableOperationId("send:group:2"));
  });

  it("keeps a UUID in lower case and makes a random one for an empty key", () => {
    expect(stableOperationId("B85F266A-C377-5E38-93FF-61686ED4CCA6")).toBe("b85f266a-c377-5e38-93ff-61686ed4cca6");
    const a = stableOperationId("");
    expect(isUuid(a)).toBe(true);
    expect(stableOperationId("")).not.toBe(a);
  });

  it("derives version 5 shaped ids from UTF-16 code units", () => {
    for (const key of ["é", "😀", "a".repeat(1000)]) {
      const id = stableOperationId(key);
      expect(id).toMatch(/^[0-9a-f]{8}-[0-9a-f]{4}-5[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
    }
  });
});
