#pragma once
// Table metadata documents for the Iceberg model tests. V1 and V2 were written by
// pyiceberg's SqlCatalog (a v1 table with an identity partition and one append;
// a v2 table with nested types, two appends and a property), the location
// moved to s3://quarry-bkt/wh. By hand: V1_LEGACY keeps only the members an old
// v1 writer wrote ("schema", "partition-spec", current snapshot -1); V3 is V2
// as format version 3 with next-row-id, row lineage on the snapshots and a
// timestamptz_ns field with an initial default.

namespace quarry::sink::iceberg::fixtures {

inline constexpr const char* kV1 = R"json({
 "location": "s3://quarry-bkt/wh/fx/v1",
 "table-uuid": "d01e9f0e-a415-4125-83d2-2c644abb9d1d",
 "last-updated-ms": 1797231167513,
 "last-column-id": 2,
 "schemas": [
  {
   "type": "struct",
   "fields": [
    {
     "id": 1,
     "name": "id",
     "type": "long",
     "required": false
    },
    {
     "id": 2,
     "name": "day",
     "type": "date",
     "required": false
    }
   ],
   "schema-id": 0,
   "identifier-field-ids": []
  }
 ],
 "current-schema-id": 0,
 "partition-specs": [
  {
   "spec-id": 0,
   "fields": [
    {
     "source-id": 2,
     "field-id": 1000,
     "transform": "identity",
     "name": "day"
    }
   ]
  }
 ],
 "default-spec-id": 0,
 "last-partition-id": 1000,
 "properties": {},
 "current-snapshot-id": 5928158947534140615,
 "snapshots": [
  {
   "snapshot-id": 5928158947534140615,
   "timestamp-ms": 1797231167513,
   "manifest-list": "s3://quarry-bkt/wh/fx/v1/metadata/snap-5928158947534140615-0-815f95b3-4dee-4039-abee-f45e64edaea9.avro",
   "summary": {
    "operation": "append",
    "added-files-size": "867",
    "added-data-files": "1",
    "added-records": "1",
    "changed-partition-count": "1",
    "total-data-files": "1",
    "total-delete-files": "0",
    "total-records": "1",
    "total-files-size": "867",
    "total-position-deletes": "0",
    "total-equality-deletes": "0"
   },
   "schema-id": 0
  }
 ],
 "snapshot-log": [
  {
   "snapshot-id": 5928158947534140615,
   "timestamp-ms": 1797231167513
  }
 ],
 "metadata-log": [
  {
   "metadata-file": "s3://quarry-bkt/wh/fx/v1/metadata/00000-b22c3976-9704-48f8-b131-28354ac474b7.metadata.json",
   "timestamp-ms": 1797231167496
  }
 ],
 "sort-orders": [
  {
   "order-id": 0,
   "fields": []
  }
 ],
 "default-sort-order-id": 0,
 "refs": {
  "main": {
   "snapshot-id": 5928158947534140615,
   "type": "branch"
  }
 },
 "statistics": [],
 "partition-statistics": [],
 "format-version": 1,
 "schema": {
  "type": "struct",
  "fields": [
   {
    "id": 1,
    "name": "id",
    "type": "long",
    "required": false
   },
   {
    "id": 2,
    "name": "day",
    "type": "date",
    "required": false
   }
  ],
  "schema-id": 0,
  "identifier-field-ids": []
 },
 "partition-spec": [
  {
   "source-id": 2,
   "field-id": 1000,
   "transform": "identity",
   "name": "day"
  }
 ]
})json";

inline constexpr const char* kV1Legacy = R"json({
 "format-version": 1,
 "location": "s3://quarry-bkt/wh/fx/v1",
 "last-updated-ms": 1797231167513,
 "last-column-id": 2,
 "schema": {
  "type": "struct",
  "fields": [
   {
    "id": 1,
    "name": "id",
    "type": "long",
    "required": false
   },
   {
    "id": 2,
    "name": "day",
    "type": "date",
    "required": false
   }
  ],
  "schema-id": 0,
  "identifier-field-ids": []
 },
 "partition-spec": [
  {
   "source-id": 2,
   "field-id": 1000,
   "transform": "identity",
   "name": "day"
  }
 ],
 "properties": {},
 "current-snapshot-id": -1,
 "snapshots": []
})json";

inline constexpr const char* kV2 = R"json({
 "location": "s3://quarry-bkt/wh/fx/v2",
 "table-uuid": "130fe85e-9958-42b2-a5d0-94b8c4e34970",
 "last-updated-ms": 1797231167483,
 "last-column-id": 13,
 "schemas": [
  {
   "type": "struct",
   "fields": [
    {
     "id": 1,
     "name": "id",
     "type": "long",
     "required": true
    },
    {
     "id": 2,
     "name": "name",
     "type": "string",
     "required": false,
     "doc": "display name"
    },
    {
     "id": 3,
     "name": "amount",
     "type": "decimal(38, 9)",
     "required": false
    },
    {
     "id": 4,
     "name": "at",
     "type": "timestamptz",
     "required": false
    },
    {
     "id": 5,
     "name": "tags",
     "type": {
      "type": "list",
      "element-id": 9,
      "element": "string",
      "element-required": false
     },
     "required": false
    },
    {
     "id": 6,
     "name": "attrs",
     "type": {
      "type": "map",
      "key-id": 10,
      "key": "string",
      "value-id": 11,
      "value": "long",
      "value-required": true
     },
     "required": false
    },
    {
     "id": 7,
     "name": "point",
     "type": {
      "type": "struct",
      "fields": [
       {
        "id": 12,
        "name": "x",
        "type": "double",
        "required": true
       },
       {
        "id": 13,
        "name": "y",
        "type": "double",
        "required": false
       }
      ]
     },
     "required": false
    },
    {
     "id": 8,
     "name": "raw",
     "type": "fixed[16]",
     "required": false
    }
   ],
   "schema-id": 0,
   "identifier-field-ids": [
    1
   ]
  }
 ],
 "current-schema-id": 0,
 "partition-specs": [
  {
   "spec-id": 0,
   "fields": []
  }
 ],
 "default-spec-id": 0,
 "last-partition-id": 999,
 "properties": {
  "owner": "fixtures",
  "quarry.watermark.default": "41"
 },
 "current-snapshot-id": 4016847459765076473,
 "snapshots": [
  {
   "snapshot-id": 4725365126160625250,
   "sequence-number": 1,
   "timestamp-ms": 1797231167440,
   "manifest-list": "s3://quarry-bkt/wh/fx/v2/metadata/snap-4725365126160625250-0-0d21708d-5f5b-4ef5-8a8c-037fd69209cb.avro",
   "summary": {
    "operation": "append",
    "added-files-size": "3902",
    "added-data-files": "1",
    "added-records": "2",
    "total-data-files": "1",
    "total-delete-files": "0",
    "total-records": "2",
    "total-files-size": "3902",
    "total-position-deletes": "0",
    "total-equality-deletes": "0"
   },
   "schema-id": 0
  },
  {
   "snapshot-id": 4016847459765076473,
   "parent-snapshot-id": 4725365126160625250,
   "sequence-number": 2,
   "timestamp-ms": 1797231167471,
   "manifest-list": "s3://quarry-bkt/wh/fx/v2/metadata/snap-4016847459765076473-0-fc6b1698-cbde-4fd5-846d-9f5a8615534c.avro",
   "summary": {
    "operation": "append",
    "added-files-size": "3902",
    "added-data-files": "1",
    "added-records": "2",
    "total-data-files": "2",
    "total-delete-files": "0",
    "total-records": "4",
    "total-files-size": "7804",
    "total-position-deletes": "0",
    "total-equality-deletes": "0"
   },
   "schema-id": 0
  }
 ],
 "snapshot-log": [
  {
   "snapshot-id": 4725365126160625250,
   "timestamp-ms": 1797231167440
  },
  {
   "snapshot-id": 4016847459765076473,
   "timestamp-ms": 1797231167471
  }
 ],
 "metadata-log": [
  {
   "metadata-file": "s3://quarry-bkt/wh/fx/v2/metadata/00000-b1f62662-3727-4714-9280-0cf99d210689.metadata.json",
   "timestamp-ms": 1797231167120
  },
  {
   "metadata-file": "s3://quarry-bkt/wh/fx/v2/metadata/00001-57949f08-369d-41fb-9d38-3bd40f122388.metadata.json",
   "timestamp-ms": 1797231167440
  },
  {
   "metadata-file": "s3://quarry-bkt/wh/fx/v2/metadata/00002-5da64067-aba8-4f28-b4ca-6b4366efc999.metadata.json",
   "timestamp-ms": 1797231167471
  }
 ],
 "sort-orders": [
  {
   "order-id": 0,
   "fields": []
  }
 ],
 "default-sort-order-id": 0,
 "refs": {
  "main": {
   "snapshot-id": 4016847459765076473,
   "type": "branch"
  }
 },
 "statistics": [],
 "partition-statistics": [],
 "format-version": 2,
 "last-sequence-number": 2
})json";

inline constexpr const char* kV3 = R"json({
 "location": "s3://quarry-bkt/wh/fx/v2",
 "table-uuid": "130fe85e-9958-42b2-a5d0-94b8c4e34970",
 "last-updated-ms": 1797231167483,
 "last-column-id": 14,
 "schemas": [
  {
   "type": "struct",
   "fields": [
    {
     "id": 1,
     "name": "id",
     "type": "long",
     "required": true
    },
    {
     "id": 2,
     "name": "name",
     "type": "string",
     "required": false,
     "doc": "display name"
    },
    {
     "id": 3,
     "name": "amount",
     "type": "decimal(38, 9)",
     "required": false
    },
    {
     "id": 4,
     "name": "at",
     "type": "timestamptz",
     "required": false
    },
    {
     "id": 5,
     "name": "tags",
     "type": {
      "type": "list",
      "element-id": 9,
      "element": "string",
      "element-required": false
     },
     "required": false
    },
    {
     "id": 6,
     "name": "attrs",
     "type": {
      "type": "map",
      "key-id": 10,
      "key": "string",
      "value-id": 11,
      "value": "long",
      "value-required": true
     },
     "required": false
    },
    {
     "id": 7,
     "name": "point",
     "type": {
      "type": "struct",
      "fields": [
       {
        "id": 12,
        "name": "x",
        "type": "double",
        "required": true
       },
       {
        "id": 13,
        "name": "y",
        "type": "double",
        "required": false
       }
      ]
     },
     "required": false
    },
    {
     "id": 8,
     "name": "raw",
     "type": "fixed[16]",
     "required": false
    },
    {
     "id": 14,
     "name": "seen",
     "type": "timestamptz_ns",
     "required": false,
     "initial-default": "2026-01-01T00:00:00.000000001+00:00"
    }
   ],
   "schema-id": 0,
   "identifier-field-ids": [
    1
   ]
  }
 ],
 "current-schema-id": 0,
 "partition-specs": [
  {
   "spec-id": 0,
   "fields": []
  }
 ],
 "default-spec-id": 0,
 "last-partition-id": 999,
 "properties": {
  "owner": "fixtures",
  "quarry.watermark.default": "41"
 },
 "current-snapshot-id": 4016847459765076473,
 "snapshots": [
  {
   "snapshot-id": 4725365126160625250,
   "sequence-number": 1,
   "timestamp-ms": 1797231167440,
   "manifest-list": "s3://quarry-bkt/wh/fx/v2/metadata/snap-4725365126160625250-0-0d21708d-5f5b-4ef5-8a8c-037fd69209cb.avro",
   "summary": {
    "operation": "append",
    "added-files-size": "3902",
    "added-data-files": "1",
    "added-records": "2",
    "total-data-files": "1",
    "total-delete-files": "0",
    "total-records": "2",
    "total-files-size": "3902",
    "total-position-deletes": "0",
    "total-equality-deletes": "0"
   },
   "schema-id": 0,
   "first-row-id": 0,
   "added-rows": 2
  },
  {
   "snapshot-id": 4016847459765076473,
   "parent-snapshot-id": 4725365126160625250,
   "sequence-number": 2,
   "timestamp-ms": 1797231167471,
   "manifest-list": "s3://quarry-bkt/wh/fx/v2/metadata/snap-4016847459765076473-0-fc6b1698-cbde-4fd5-846d-9f5a8615534c.avro",
   "summary": {
    "operation": "append",
    "added-files-size": "3902",
    "added-data-files": "1",
    "added-records": "2",
    "total-data-files": "2",
    "total-delete-files": "0",
    "total-records": "4",
    "total-files-size": "7804",
    "total-position-deletes": "0",
    "total-equality-deletes": "0"
   },
   "schema-id": 0,
   "first-row-id": 2,
   "added-rows": 2
  }
 ],
 "snapshot-log": [
  {
   "snapshot-id": 4725365126160625250,
   "timestamp-ms": 1797231167440
  },
  {
   "snapshot-id": 4016847459765076473,
   "timestamp-ms": 1797231167471
  }
 ],
 "metadata-log": [
  {
   "metadata-file": "s3://quarry-bkt/wh/fx/v2/metadata/00000-b1f62662-3727-4714-9280-0cf99d210689.metadata.json",
   "timestamp-ms": 1797231167120
  },
  {
   "metadata-file": "s3://quarry-bkt/wh/fx/v2/metadata/00001-57949f08-369d-41fb-9d38-3bd40f122388.metadata.json",
   "timestamp-ms": 1797231167440
  },
  {
   "metadata-file": "s3://quarry-bkt/wh/fx/v2/metadata/00002-5da64067-aba8-4f28-b4ca-6b4366efc999.metadata.json",
   "timestamp-ms": 1797231167471
  }
 ],
 "sort-orders": [
  {
   "order-id": 0,
   "fields": []
  }
 ],
 "default-sort-order-id": 0,
 "refs": {
  "main": {
   "snapshot-id": 4016847459765076473,
   "type": "branch"
  }
 },
 "statistics": [],
 "partition-statistics": [],
 "format-version": 3,
 "last-sequence-number": 2,
 "next-row-id": 4
})json";

}  // namespace quarry::sink::iceberg::fixtures
